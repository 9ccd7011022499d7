// Shrinking pieces over one pool job: each participant gets one call of the
// pool and claims its pieces from the job's own cursor.
#include "runtime/shrinking_for.h"

#include <algorithm>
#include <atomic>

namespace {

struct ShrinkingJob {
  RangeFn fn;
  void* ctx;
  int32_t n, least, participants;
  std::atomic<int32_t> next;
};

void claim_pieces(void* ctx, int32_t, int32_t) {
  ShrinkingJob* job = static_cast<ShrinkingJob*>(ctx);
  int32_t cur = job->next.load(std::memory_order_relaxed);
  while (cur < job->n) {
    const int32_t left = job->n - cur;
    const int32_t size = std::min(left, std::max(job->least, left / (2 * job->participants)));
    if (job->next.compare_exchange_weak(cur, cur + size, std::memory_order_relaxed)) {
      job->fn(job->ctx, cur, cur + size);
      cur = job->next.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace

void pool_for_shrinking(RangeFn fn, void* ctx, int32_t n, int32_t least) {
  if (n < 1) return;
  least = std::max(least, 1);
  const int32_t participants = P.n_threads;
  if (n <= least || participants <= 1) {
    fn(ctx, 0, n);
    return;
  }
  ShrinkingJob job{fn, ctx, n, least, participants, {0}};
  pool_for(claim_pieces, &job, participants, 1);
}
