// The performance-core count on Linux: the physical cores of the fastest kind
// that this process may run on, capped by its cgroup's CPU bandwidth quota.
// Every pool job waits for its slowest participant, so a worker without a core
// of its own, or on an efficiency core, sets the pace of the whole engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brain {

// The CPUs in this process's affinity mask, ascending; empty when the mask
// cannot be read (or off Linux).
std::vector<int> process_affinity();

// The number of physical performance cores among the `allowed` CPUs (empty:
// every online CPU), capped by the process's CPU quota rounded up, reading
// sysfs, cgroupfs and procfs below `root` ("" for the real ones). A fact that
// cannot be read is done without; 0 only when no CPU at all is known.
int32_t performance_core_count(const std::string& root, const std::vector<int>& allowed);

}  // namespace brain
