// The default worker count on the real machine: a child process held to one
// and to two CPUs by its affinity mask opens the engine as the front end does,
// with OLVU_M_THREADS unset, and its pool has one and two participants.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core_count.h"
#include "machine.h"
#include "olvt_model.h"
#include "olvu.h"
#include "pool_tasks.h"
#include "runtime/pool.h"

namespace {

std::string sys_cpu(int cpu, const std::string& file) {
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/" + file);
  std::string line;
  std::getline(in, line);
  return line;
}

// A CPU of the same kind as `first` on another physical core, or -1: the
// sibling list names the threads of its core, the capacity its kind.
int second_cpu(const std::vector<int>& allowed, int first) {
  const std::string siblings = sys_cpu(first, "topology/thread_siblings_list");
  for (int cpu : allowed) {
    if (cpu == first || sys_cpu(cpu, "cpu_capacity") != sys_cpu(first, "cpu_capacity")) continue;
    if (!siblings.empty() && sys_cpu(cpu, "topology/thread_siblings_list") == siblings) continue;
    return cpu;
  }
  return -1;
}

// Opens a small model in a child held to `cpus`, which reports its participant
// count on standard error; it exits with 2 and up when a step of its own fails
// or a task other than the pool's workers started.
testutil::ChildResult open_engine_on(const std::vector<int>& cpus, const std::string& model) {
  return testutil::run_child([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(2);
    unsetenv("OLVU_M_THREADS");
    const auto before = testutil::tasks_before_pool();
    olvu_open(model.c_str(), brain::worker_count());
    int started = 0;
    if (const std::string bad = testutil::count_pool_tasks(before, &started); !bad.empty()) {
      std::fputs(bad.c_str(), stderr);
      _exit(3);
    }
    if (started != P.n_threads - 1) _exit(4);
    std::fprintf(stderr, "participants %d\n", P.n_threads);
  });
}

}  // namespace

TEST(WorkerAffinity, PoolHasOneParticipantPerAllowedCore) {
  const std::vector<int> allowed = brain::process_affinity();
  ASSERT_FALSE(allowed.empty());
  olvt::ModelSpec spec;
  spec.cfg.n_layers = 2;
  spec.cfg.attn_layer_mask = 0b10;
  const std::string model = testutil::scratch_path("affinity.olvt");
  olvt::make_model(spec).write(model);

  const testutil::ChildResult one = open_engine_on({allowed.front()}, model);
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_NE(one.err.find("participants 1\n"), std::string::npos) << one.err;

  const int second = second_cpu(allowed, allowed.front());
  if (second < 0 || brain::performance_core_count("", allowed) < 2)
    GTEST_SKIP() << "this process has no two cores of one kind to run on";
  const testutil::ChildResult two = open_engine_on({allowed.front(), second}, model);
  EXPECT_EQ(two.exit_code, 0);
  EXPECT_NE(two.err.find("participants 2\n"), std::string::npos)
      << "CPUs " << allowed.front() << " and " << second << "\n" << two.err;
}

#else
TEST(WorkerAffinity, PoolHasOneParticipantPerAllowedCore) { GTEST_SKIP() << "affinity masks are Linux's"; }
#endif
