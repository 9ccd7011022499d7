// Performance cores from sysfs, the CPU quota from cgroupfs: each source is
// optional, since containers, emulators and older kernels hide some of them.
#include "core_count.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace brain {

std::vector<int> process_affinity() {
  std::vector<int> cpus;
#if defined(__linux__)
  // The kernel refuses a mask smaller than its own CPU limit, which may exceed
  // the fixed cpu_set_t: grow until it fits.
  for (int n = 1024; n <= (1 << 18); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    const bool ok = sched_getaffinity(0, size, set) == 0;
    const bool too_small = !ok && errno == EINVAL;
    if (ok)
      for (int cpu = 0; cpu < n; ++cpu)
        if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
    CPU_FREE(set);
    if (!too_small) break;
  }
#endif
  return cpus;
}

namespace {

using CpuSet = std::set<int>;

// No real machine comes near this; it keeps a garbled range from filling memory.
constexpr int64_t MAX_CPU = 1 << 20;

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<int64_t> parse_int(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> read_int(const std::string& path) {
  const auto line = read_first_line(path);
  if (!line) return std::nullopt;
  return parse_int(*line);
}

// The kernel's CPU list format: "0-3,8,10-11"; an empty list is valid.
std::optional<CpuSet> parse_cpu_list(std::string_view text) {
  CpuSet cpus;
  text = trim(text);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    const auto lo = parse_int(item.substr(0, dash));
    const auto hi = dash == std::string_view::npos ? lo : parse_int(item.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi < *lo || *hi >= MAX_CPU) return std::nullopt;
    for (int64_t c = *lo; c <= *hi; ++c) cpus.insert(static_cast<int>(c));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cpus;
}

std::optional<CpuSet> read_cpu_list(const std::string& path) {
  const auto line = read_first_line(path);
  if (!line) return std::nullopt;
  return parse_cpu_list(*line);
}

// The cpuN folders, for a sysfs without the online list.
CpuSet listed_cpus(const std::string& cpu_dir) {
  CpuSet cpus;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(cpu_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    const auto n = parse_int(std::string_view(name).substr(3));
    if (n && *n >= 0 && *n < MAX_CPU && name.find_first_not_of("0123456789", 3) == std::string::npos)
      cpus.insert(static_cast<int>(*n));
  }
  return cpus;
}

std::string cpu_path(const std::string& cpu_dir, int cpu, const char* file) {
  return cpu_dir + "/cpu" + std::to_string(cpu) + "/" + file;
}

// Efficiency cores drop out when faster ones are among `cpus`; a process held
// to efficiency cores alone keeps them all.
CpuSet performance_cores(const std::string& root, const std::string& cpu_dir, CpuSet cpus) {
  // Hybrid Intel processors list their big cores under their own PMU.
  if (const auto big = read_cpu_list(root + "/sys/devices/cpu_core/cpus")) {
    CpuSet kept;
    std::set_intersection(cpus.begin(), cpus.end(), big->begin(), big->end(), std::inserter(kept, kept.end()));
    if (!kept.empty()) cpus = std::move(kept);
  }
  // Elsewhere the capacity tells the kinds apart. Mid-tier cores (DynamIQ's
  // 871 beside a 1024 prime core) are near enough to keep, the little tier
  // (446) is not: the line is three quarters of the largest.
  std::map<int, int64_t> capacity;
  int64_t largest = 0;
  for (int cpu : cpus) {
    const auto c = read_int(cpu_path(cpu_dir, cpu, "cpu_capacity"));
    if (c && *c > 0) {
      capacity[cpu] = *c;
      largest = std::max(largest, *c);
    }
  }
  for (const auto& [cpu, c] : capacity)
    if (c * 4 < largest * 3) cpus.erase(cpu);
  return cpus;
}

// SMT siblings share one core. Lacking the sibling lists, (package, cluster,
// core) names the core: arm64 kernels restart core_id in each cluster.
size_t physical_cores(const std::string& cpu_dir, const CpuSet& cpus) {
  std::set<std::string> cores;
  for (int cpu : cpus) {
    auto siblings = read_cpu_list(cpu_path(cpu_dir, cpu, "topology/core_cpus_list"));
    if (!siblings || siblings->empty()) siblings = read_cpu_list(cpu_path(cpu_dir, cpu, "topology/thread_siblings_list"));
    if (siblings && !siblings->empty()) {
      cores.insert("siblings " + std::to_string(*siblings->begin()));
      continue;
    }
    const auto core = read_int(cpu_path(cpu_dir, cpu, "topology/core_id"));
    if (!core) {
      cores.insert("cpu " + std::to_string(cpu));
      continue;
    }
    const auto package = read_int(cpu_path(cpu_dir, cpu, "topology/physical_package_id"));
    const auto cluster = read_int(cpu_path(cpu_dir, cpu, "topology/cluster_id"));
    cores.insert("core " + std::to_string(package.value_or(-1)) + " " + std::to_string(cluster.value_or(-1)) + " " +
                 std::to_string(*core));
  }
  return cores.size();
}

// mountinfo escapes blanks and backslashes in paths as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct CgroupMount {
  std::string root;   // the cgroup that the mount point shows
  std::string point;  // where it is mounted
  bool v2 = false;
  bool cpu = false;  // a v1 hierarchy with the cpu controller
};

bool has_item(std::string_view list, std::string_view item) {
  while (true) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<CgroupMount> cgroup_mounts(const std::string& root) {
  std::vector<CgroupMount> mounts;
  for (const std::string& line : read_lines(root + "/proc/self/mountinfo")) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    CgroupMount m{unescape_octal(f[3]), unescape_octal(f[4])};
    m.v2 = dash[1] == "cgroup2";
    m.cpu = dash[1] == "cgroup" && has_item(dash[3], "cpu");
    if (m.v2 || m.cpu) mounts.push_back(m);
  }
  if (!mounts.empty()) return mounts;
  // Without mountinfo, the usual layout: the unified tree or the v1 cpu tree.
  std::error_code ec;
  if (std::filesystem::exists(root + "/sys/fs/cgroup/cgroup.controllers", ec))
    mounts.push_back({"/", "/sys/fs/cgroup", true, false});
  for (const char* point : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
    mounts.push_back({"/", point, false, true});
  return mounts;
}

// A folder's quota in whole CPUs, rounded up; none for "max", -1 or unreadable files.
std::optional<int64_t> folder_quota(const std::string& dir, bool v2) {
  int64_t quota = 0, period = 0;
  if (v2) {
    const auto line = read_first_line(dir + "/cpu.max");
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::string q, p;
    words >> q >> p;
    const auto qn = parse_int(q), pn = parse_int(p);
    if (!qn || !pn) return std::nullopt;  // "max" among them
    quota = *qn, period = *pn;
  } else {
    const auto qn = read_int(dir + "/cpu.cfs_quota_us"), pn = read_int(dir + "/cpu.cfs_period_us");
    if (!qn || !pn) return std::nullopt;
    quota = *qn, period = *pn;
  }
  if (quota <= 0 || period <= 0) return std::nullopt;
  return quota / period + (quota % period != 0);
}

// The smallest quota from the process's cgroup up to the top of each mount
// that shows it: a parent's limit binds its children too.
std::optional<int64_t> cpu_quota(const std::string& root) {
  const std::vector<CgroupMount> mounts = cgroup_mounts(root);
  std::optional<int64_t> least;
  for (const std::string& line : read_lines(root + "/proc/self/cgroup")) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!v2 && !has_item(controllers, "cpu")) continue;
    const std::string path = line.substr(second + 1);
    for (const CgroupMount& m : mounts) {
      if (m.v2 != v2) continue;
      // A mount of a cgroup below the root shows the path from there on.
      std::filesystem::path rel = path;
      if (m.root != "/" && (path == m.root || path.rfind(m.root + "/", 0) == 0)) rel = path.substr(m.root.size());
      std::vector<std::string> parts;
      bool escapes = false;
      for (const auto& part : rel.relative_path()) {
        escapes |= part == "..";
        if (!part.empty() && part != ".") parts.push_back(part.string());
      }
      if (escapes) continue;  // outside this namespace's view: nothing to read
      std::string dir = root + m.point;
      std::vector<std::string> dirs{dir};
      for (const std::string& part : parts) dirs.push_back(dir += "/" + part);
      for (const std::string& d : dirs)
        if (const auto q = folder_quota(d, v2)) least = least ? std::min(*least, *q) : *q;
    }
  }
  return least;
}

}  // namespace

int32_t performance_core_count(const std::string& root, const std::vector<int>& allowed) {
  const std::string cpu_dir = root + "/sys/devices/system/cpu";
  CpuSet cpus(allowed.begin(), allowed.end());
  if (const auto online = read_cpu_list(cpu_dir + "/online")) {
    if (cpus.empty()) {
      cpus = *online;
    } else {
      CpuSet up;
      std::set_intersection(cpus.begin(), cpus.end(), online->begin(), online->end(), std::inserter(up, up.end()));
      if (!up.empty()) cpus = std::move(up);
    }
  }
  if (cpus.empty()) cpus = listed_cpus(cpu_dir);
  if (cpus.empty()) return 0;

  int64_t count = static_cast<int64_t>(physical_cores(cpu_dir, performance_cores(root, cpu_dir, cpus)));
  if (const auto quota = cpu_quota(root)) count = std::min(count, *quota);
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, std::numeric_limits<int32_t>::max()));
}

}  // namespace brain
