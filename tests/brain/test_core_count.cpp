// The performance-core count over fixture trees of sysfs, cgroupfs and procfs:
// topologies (SMT, clusters, hybrid kinds, capacity tiers, offline CPUs),
// affinity masks, CPU quotas, and files that are missing or garbled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core_count.h"

using namespace brain;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // path below the root → content

// One CPU's sysfs facts; an empty text leaves its file out.
struct Cpu {
  std::string core_id;
  std::string siblings;  // thread_siblings_list
  std::string cluster_id;
  std::string capacity;
};

// A fixture tree in a scratch folder of its own, removed with the object.
class Tree {
 public:
  explicit Tree(const Files& files) {
    static int serial = 0;
    root_ = fs::temp_directory_path() /
            ("core_count_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    fs::remove_all(root_);
    for (const auto& [path, text] : files) {
      const fs::path p = root_ / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
    fs::create_directories(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

Files topology(const std::vector<Cpu>& cpus, const std::string& online = "") {
  Files files;
  const std::string base = "sys/devices/system/cpu/";
  files[base + "online"] = online.empty() ? "0-" + std::to_string(cpus.size() - 1) + "\n" : online;
  for (size_t i = 0; i < cpus.size(); ++i) {
    const std::string dir = base + "cpu" + std::to_string(i) + "/";
    const Cpu& c = cpus[i];
    files[dir + "topology/physical_package_id"] = "0\n";
    if (!c.core_id.empty()) files[dir + "topology/core_id"] = c.core_id + "\n";
    if (!c.siblings.empty()) files[dir + "topology/thread_siblings_list"] = c.siblings + "\n";
    if (!c.cluster_id.empty()) files[dir + "topology/cluster_id"] = c.cluster_id + "\n";
    if (!c.capacity.empty()) files[dir + "cpu_capacity"] = c.capacity + "\n";
  }
  return files;
}

// n cores, one CPU each.
std::vector<Cpu> plain(int n, const std::string& capacity = "") {
  std::vector<Cpu> cpus;
  for (int i = 0; i < n; ++i) cpus.push_back({std::to_string(i), std::to_string(i), "", capacity});
  return cpus;
}

// n cores of two threads, numbered as x86 Linux does: CPU i and i + n share core i.
std::vector<Cpu> smt_pairs(int n) {
  std::vector<Cpu> cpus;
  for (int i = 0; i < 2 * n; ++i)
    cpus.push_back({std::to_string(i % n), std::to_string(i % n) + "," + std::to_string(i % n + n), "", ""});
  return cpus;
}

Files with(Files files, const Files& more) {
  for (const auto& [path, text] : more) files[path] = text;
  return files;
}

struct Case {
  const char* name;
  Files files;
  std::vector<int> allowed;  // empty: the affinity is unknown
  int32_t expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.files);
    EXPECT_EQ(performance_core_count(tree.root(), c.allowed), c.expected);
  }
}

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(PerformanceCoreCount, Topologies) {
  // Two clusters of four whose core_id restarts at 0, without sibling lists
  // (older arm64 kernels).
  std::vector<Cpu> clusters;
  for (int i = 0; i < 8; ++i) clusters.push_back({std::to_string(i % 4), "", std::to_string(i / 4), ""});
  // Six P-cores with two threads each (CPUs 2k and 2k + 1), then eight E-cores.
  std::vector<Cpu> hybrid;
  for (int i = 0; i < 12; ++i)
    hybrid.push_back({std::to_string(i / 2 * 4), std::to_string(i / 2 * 2) + "-" + std::to_string(i / 2 * 2 + 1), "", ""});
  for (int i = 12; i < 20; ++i) hybrid.push_back({std::to_string(i + 12), std::to_string(i), "", ""});
  const Files intel_hybrid =
      with(topology(hybrid), {{"sys/devices/cpu_core/cpus", "0-11\n"}, {"sys/devices/cpu_atom/cpus", "12-19\n"}});
  // DynamIQ: four little cores, three mid and one prime.
  std::vector<Cpu> tiers = plain(8);
  for (int i = 0; i < 8; ++i) tiers[i].capacity = i < 4 ? "446" : i < 7 ? "871" : "1024";
  std::vector<Cpu> garbled = plain(4);
  garbled[0].siblings = "0-";
  garbled[1] = {"x", "zz", "", "lots"};
  garbled[2].capacity = "-5";

  check({
      {"homogeneous, no SMT", topology(plain(8)), range(0, 7), 8},
      {"homogeneous, all of one capacity", topology(plain(8, "1024")), range(0, 7), 8},
      {"homogeneous with SMT pairs", topology(smt_pairs(4)), range(0, 7), 4},
      {"two clusters numbering cores from 0", topology(clusters), range(0, 7), 8},
      {"hybrid Intel: P-cores only, once per core", intel_hybrid, range(0, 19), 6},
      {"hybrid Intel held to E-cores keeps them", intel_hybrid, range(12, 15), 4},
      {"hybrid Intel: one P-core and E-cores", intel_hybrid, {0, 1, 12, 13}, 1},
      {"capacity tiers 446/871/1024 keep the upper two", topology(tiers), range(0, 7), 4},
      {"capacity tiers held to little cores keeps them", topology(tiers), range(0, 3), 4},
      {"affinity of two CPUs", topology(plain(8)), {0, 1}, 2},
      {"affinity on the two threads of one core", topology(smt_pairs(4)), {1, 5}, 1},
      {"unknown affinity: the online CPUs", topology(plain(8), "0-5\n"), {}, 6},
      {"unknown affinity, no online list: the cpuN folders", with(topology(plain(3)), {{"sys/devices/system/cpu/online", "garbage"}}), {}, 3},
      {"offline CPUs in the mask drop out", topology(plain(8), "0-3,6\n"), range(0, 7), 5},
      {"missing and garbled files: each CPU on its own", topology(garbled), range(0, 3), 4},
      {"no sysfs at all: the allowed CPUs", {}, {0, 1, 2}, 3},
      {"nothing known", {}, {}, 0},
  });
}

TEST(PerformanceCoreCount, CpuQuota) {
  const Files cores = topology(plain(8));
  const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string v1_mount =
      "24 23 0:21 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "33 24 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "34 24 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";
  const auto v2 = [&](const std::string& self, const Files& limits) {
    Files f = with(cores, {{"proc/self/cgroup", "0::" + self + "\n"}, {"proc/self/mountinfo", v2_mount}});
    for (const auto& [dir, max] : limits) f["sys/fs/cgroup" + dir + "/cpu.max"] = max + "\n";
    return f;
  };
  const auto v1 = [&](const std::string& self, const std::string& quota, const std::string& period = "100000") {
    return with(cores, {{"proc/self/cgroup", "4:cpuset:/\n3:cpu,cpuacct:" + self + "\n0::/\n"},
                        {"proc/self/mountinfo", v1_mount},
                        {"sys/fs/cgroup/cpu,cpuacct" + self + "/cpu.cfs_quota_us", quota + "\n"},
                        {"sys/fs/cgroup/cpu,cpuacct" + self + "/cpu.cfs_period_us", period + "\n"}});
  };
  const std::vector<int> all = range(0, 7);

  check({
      {"v2: 2 CPUs", v2("/job", {{"/job", "200000 100000"}}), all, 2},
      {"v2: 1.5 CPUs round up", v2("/job", {{"/job", "150000 100000"}}), all, 2},
      {"v2: half a CPU still gives one", v2("/job", {{"/job", "50000 100000"}}), all, 1},
      {"v2: max", v2("/job", {{"/job", "max 100000"}}), all, 8},
      {"v2: a quota above the cores does not raise the count", v2("/job", {{"/job", "1600000 100000"}}), all, 8},
      {"v2: the parent's smaller quota binds", v2("/a/b", {{"/a/b", "300000 100000"}, {"/a", "100000 100000"}}), all, 1},
      {"v2: the child's smaller quota binds", v2("/a/b", {{"/a/b", "200000 100000"}, {"/a", "400000 100000"}}), all, 2},
      {"v2: garbled cpu.max", v2("/job", {{"/job", "lots 100000"}}), all, 8},
      {"v2: the quota caps an affinity subset too", v2("/job", {{"/job", "200000 100000"}}), {0, 1, 2}, 2},
      {"v1: 1.5 CPUs round up", v1("/job", "150000"), all, 2},
      {"v1: 2 CPUs at a 50 ms period", v1("/job", "100000", "50000"), all, 2},
      {"v1: -1 is no quota", v1("/job", "-1"), all, 8},
      {"v1: a zero period is no quota", v1("/job", "150000", "0"), all, 8},
      // A container without its own cgroup namespace: the mount shows the
      // container's cgroup as its root, and /proc names the full path.
      {"v1: a mount of the process's own cgroup",
       with(cores, {{"proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
                    {"proc/self/mountinfo", "33 24 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
                    {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
                    {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}),
       all, 3},
      {"no mountinfo: the unified tree at its usual place",
       with(cores, {{"proc/self/cgroup", "0::/job\n"},
                    {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
                    {"sys/fs/cgroup/job/cpu.max", "200000 100000\n"}}),
       all, 2},
      {"a cgroup path above the namespace's root is not followed",
       with(v2("/../other", {{"", "100000 100000"}}), {{"sys/fs/cgroup/other/cpu.max", "100000 100000\n"}}), all, 8},
      {"no /proc at all: no cap", cores, all, 8},
  });
}
