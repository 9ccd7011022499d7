// Range jobs whose pieces shrink towards the end of the range, for the
// prefill's elementwise and per-row jobs: the pool's own chunks are a quarter
// of a participant's share, so in a long job the participants finish up to a
// whole chunk apart, milliseconds at a prompt of thousands of tokens.
// Zen 4, prefill of 2048 ids: the wait at the ends of these jobs 74 -> 25-27 ms.
#pragma once

#include <cstdint>

#include "runtime/pool.h"

// Runs fn over [0, n) on the pool: every index goes to exactly one call, and
// each call takes half a participant's share of the indices still left, never
// fewer than `least` (the last call excepted). A range of at most `least`
// indices, or a pool of one participant, runs in one call on the caller.
void pool_for_shrinking(RangeFn fn, void* ctx, int32_t n, int32_t least);
