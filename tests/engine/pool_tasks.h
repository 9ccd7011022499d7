// The worker pool's own threads, counted by name among the process's tasks,
// so that threads other code starts (a library at load, a sanitizer's helper)
// never count as the pool's. Linux only: it reads /proc/self/task.
#pragma once

#include <dirent.h>
#include <pthread.h>

#include <cstdio>
#include <map>
#include <string>

#include "runtime/pool.h"

namespace testutil {

// The process's threads by kernel id, with their names.
inline std::map<std::string, std::string> tasks() {
  std::map<std::string, std::string> named;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    if (FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) comm = buf;
      std::fclose(f);
    }
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    named[e->d_name] = comm;
  }
  closedir(d);
  return named;
}

// The task list to compare with once the pool exists. One thread is started
// and joined first, so that whatever starts along with a process's first
// thread (the thread sanitizer's helper, for one) is running already.
inline std::map<std::string, std::string> tasks_before_pool() {
  pthread_t t;
  if (pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) pthread_join(t, nullptr);
  return tasks();
}

// The pool's own worker threads: its handles are given a name and the tasks
// that bear it are counted, so that threads started by anything else (a
// library at load, say) never count as the pool's. Each must be new since
// `before`, and no other task may have appeared.
inline constexpr char POOL_TASK_NAME[] = "olvu-pool-test";
inline std::string count_pool_tasks(const std::map<std::string, std::string>& before, int* count) {
  for (int32_t i = 0; i + 1 < P.n_threads; ++i) {
    // A slot the pool never filled holds a zero handle, which naming would dereference.
    if (pthread_equal(P.threads[i], pthread_t{})) return "worker " + std::to_string(i) + " has no thread\n";
    if (pthread_setname_np(P.threads[i], POOL_TASK_NAME) != 0)
      return "worker " + std::to_string(i) + " cannot be named: no live thread behind its handle\n";
  }
  *count = 0;
  for (const auto& [tid, comm] : tasks()) {
    const bool old = before.count(tid) != 0;
    if (comm != POOL_TASK_NAME) {
      if (!old) return "task " + tid + " (" + comm + ") started, not one of the pool's workers\n";
      continue;
    }
    if (old) return "task " + tid + " was running before the pool was created\n";
    ++*count;
  }
  return "";
}

}  // namespace testutil
