// The fixed-order helpers of the prefill's two mixers for AVX-512: sixteen
// lanes a register, each sum kept in the portable forms' order, so the bits
// are those of the scalar and the AVX2 forms. Only the three helpers that
// weigh in a long prefill have a form here; the others run their AVX2 form.
// Their figures against the AVX2 forms: TUNING.md.
#include "kernels/vec_ops.h"

#if defined(__x86_64__)

#include <algorithm>
#include <cstring>

#include "kernels/avx512_intrinsics.h"

namespace vec_detail {

#define OLVU_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,fma")))

namespace {

OLVU_AVX512 inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// Columns j .. j+15 of a row; a masked form reads and writes only the
// columns of its mask, for the last, partial register of a row.
template <bool Masked>
OLVU_AVX512 inline __m512 load16(const float* p, __mmask16 m) {
  if constexpr (Masked) return _mm512_maskz_loadu_ps(m, p);
  else return _mm512_loadu_ps(p);
}

template <bool Masked>
OLVU_AVX512 inline void store16(float* p, __mmask16 m, __m512 v) {
  if constexpr (Masked) _mm512_mask_storeu_ps(p, m, v);
  else _mm512_storeu_ps(p, v);
}

// The masks of V registers from column e of a row of d: full, then the
// partial one, then empty.
template <int V>
inline void column_masks(int32_t e, int32_t d, __mmask16 (&m)[V]) {
  for (int v = 0; v < V; ++v) {
    const int32_t left = d - e - 16 * v;
    m[v] = left >= 16 ? __mmask16(0xFFFF) : left > 0 ? __mmask16((1u << left) - 1) : __mmask16(0);
  }
}

// ---- dot products ---------------------------------------------------------

// Two queries' eight columns from c, one in each half of a register.
OLVU_AVX512 inline __m512 halves(const float* lo, const float* hi, int32_t c) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(lo + c)), _mm256_loadu_ps(hi + c), 1);
}

// z[2k + p] holds row k against queries 2p (low half) and 2p + 1 (high
// half), each half the eight lanes of vdot. Lane 4u + k of the result is
// query u's dot with row k, reduced as reduce8 reduces eight lanes:
// ((l0+l4) + (l2+l6)) + ((l1+l5) + (l3+l7)), each addition with the same
// operands in the same order, but sixteen dots at a time.
OLVU_AVX512 inline __m512 reduce8_x16(const __m512* z) {
  __m512 t[4], u[2];
  // t_m = l_m + l_(m+4): quarters (z[2a] low, z[2a] high, z[2a+1] low, z[2a+1] high).
  for (int a = 0; a < 4; ++a)
    t[a] = _mm512_add_ps(_mm512_shuffle_f32x4(z[2 * a], z[2 * a + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(z[2 * a], z[2 * a + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  // (t0 + t2, t1 + t3) of t[2b] and of t[2b+1] in each quarter.
  for (int b = 0; b < 2; ++b)
    u[b] = _mm512_add_ps(_mm512_shuffle_ps(t[2 * b], t[2 * b + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(t[2 * b], t[2 * b + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm512_add_ps(_mm512_shuffle_ps(u[0], u[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(u[0], u[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Rows j .. j + 4G - 1 (the first nr of them real) against the four queries
// qs: the rows past nr repeat the last real one, so every load stays inside
// the caller's data, and are not stored. Each row is
// loaded once into both halves of a register and fused with two query pairs.
// Blocks of eight rows (sixteen sums): twelve rows measured the same.
template <int G>
OLVU_AVX512 void dot_block(const float* const* qs, const float* rows, int64_t stride, int32_t j,
                           int32_t nr, int32_t d, float scale, float* const* out) {
  constexpr int R = 4 * G;
  const float* r[R];
  for (int k = 0; k < R; ++k) r[k] = rows + (j + std::min(k, nr - 1)) * stride;
  const int32_t d8 = d >= 0 ? d / 8 * 8 : 0;
  __m512 z[2 * R];
  for (int k = 0; k < 2 * R; ++k) z[k] = _mm512_setzero_ps();
  for (int32_t c = 0; c < d8; c += 8) {
    const __m512 x0 = halves(qs[0], qs[1], c), x1 = halves(qs[2], qs[3], c);
#pragma GCC unroll 16
    for (int k = 0; k < R; ++k) {
      const __m512 v = _mm512_broadcast_f32x8(_mm256_loadu_ps(r[k] + c));
      z[2 * k] = _mm512_fmadd_ps(x0, v, z[2 * k]);
      z[2 * k + 1] = _mm512_fmadd_ps(x1, v, z[2 * k + 1]);
    }
  }
  const __m512 sv = _mm512_set1_ps(scale);
  for (int g = 0; g < G; ++g) {
    const int rv = std::min(4, nr - 4 * g);
    if (rv <= 0) break;
    alignas(64) float s[16];
    __m512 sums = reduce8_x16(z + 8 * g);
    if (d8 < d) {
      _mm512_store_ps(s, sums);
      for (int u = 0; u < 4; ++u)
        for (int k = 0; k < rv; ++k)
          for (int32_t c = d8; c < d; ++c) s[4 * u + k] = fma1(qs[u][c], r[4 * g + k][c], s[4 * u + k]);
      sums = _mm512_load_ps(s);
    }
    _mm512_store_ps(s, _mm512_mul_ps(sums, sv));
    for (int u = 0; u < 4; ++u) std::memcpy(out[u] + j + 4 * g, s + 4 * u, sizeof(float) * rv);
  }
}

// ---- weighted sums --------------------------------------------------------

// As in the AVX2 form: the rows go in blocks of WEIGHTED_BLOCK, every column
// of a block before the next block, the sums so far kept in out between
// blocks (a stored float reloads as the same value, so the order and the
// bits are those of one pass). Blocks of 32, 64 and 128 rows were within the
// host's noise of each other here, so the AVX2 form's 64 stays.
constexpr int32_t WEIGHTED_BLOCK = 64;

// Rows j0 .. j1-1 of U weight vectors into V registers of columns from e.
template <int U, int V, bool Masked>
OLVU_AVX512 void weighted_strip(const float* const* ws, const float* rows, int64_t stride, int32_t j0,
                                int32_t j1, int32_t e, int32_t d, float* const* out) {
  __mmask16 m[V];
  column_masks(e, d, m);
  __m512 a[U][V];
  for (int u = 0; u < U; ++u)
    for (int v = 0; v < V; ++v)
      a[u][v] = j0 == 0 ? _mm512_setzero_ps() : load16<Masked>(out[u] + e + 16 * v, m[v]);
  for (int32_t j = j0; j < j1; ++j) {
    const float* r = rows + j * stride + e;
    __m512 x[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) x[v] = load16<Masked>(r + 16 * v, m[v]);
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
      const __m512 wj = _mm512_set1_ps(ws[u][j]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) a[u][v] = _mm512_fmadd_ps(wj, x[v], a[u][v]);
    }
  }
  for (int u = 0; u < U; ++u)
    for (int v = 0; v < V; ++v) store16<Masked>(out[u] + e + 16 * v, m[v], a[u][v]);
}

// Strips of four registers, 64 columns: sixteen independent sums per row
// for four weight vectors. Two registers (eight sums) leave no slack for
// 4-cycle multiply-adds issued two a cycle.
// Four registers 0.57 of the AVX2 form's time at 512 rows, two 0.69 (Sapphire Rapids).
constexpr int WEIGHTED_REGS = 4;
static_assert(WEIGHTED_REGS == 4, "the column tail below takes 1 to 4 registers");

template <int U>
OLVU_AVX512 void weighted_multi(const float* const* ws, const float* rows, int64_t stride, int32_t n_rows,
                                int32_t d, float* const* out) {
  constexpr int32_t W = 16 * WEIGHTED_REGS;
  // At least one block, so that no rows still store zero sums.
  for (int32_t j0 = 0; j0 < n_rows || j0 == 0; j0 += WEIGHTED_BLOCK) {
    const int32_t j1 = std::min(n_rows, j0 + WEIGHTED_BLOCK);
    int32_t e = 0;
    for (; e + W <= d; e += W) weighted_strip<U, WEIGHTED_REGS, false>(ws, rows, stride, j0, j1, e, d, out);
    switch ((d - e + 15) / 16) {
      case 1: weighted_strip<U, 1, true>(ws, rows, stride, j0, j1, e, d, out); break;
      case 2: weighted_strip<U, 2, true>(ws, rows, stride, j0, j1, e, d, out); break;
      case 3: weighted_strip<U, 3, true>(ws, rows, stride, j0, j1, e, d, out); break;
      case 4: weighted_strip<U, 4, true>(ws, rows, stride, j0, j1, e, d, out); break;
      default: break;
    }
  }
}

// ---- the delta rule's step ------------------------------------------------

// V registers of columns from j through all rows of S.
template <int V, bool Masked>
OLVU_AVX512 void delta_next_strip(float* S, int32_t rows, int32_t cols, int32_t j, const float* k,
                                  const float* delta, const float* q, float* o, __m512 gv, const float* k_next,
                                  float* acc_next) {
  __mmask16 m[V];
  column_masks(j, cols, m);
  __m512 a[V], b[V], dv[V];
  for (int v = 0; v < V; ++v) {
    a[v] = b[v] = _mm512_setzero_ps();
    dv[v] = load16<Masked>(delta + j + 16 * v, m[v]);
  }
  for (int32_t i = 0; i < rows; ++i) {
    float* r = S + static_cast<int64_t>(i) * cols + j;
    const __m512 ki = _mm512_set1_ps(k[i]), qi = _mm512_set1_ps(q[i]), ni = _mm512_set1_ps(k_next[i]);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      const __m512 s = _mm512_fmadd_ps(ki, dv[v], load16<Masked>(r + 16 * v, m[v]));
      a[v] = _mm512_fmadd_ps(qi, s, a[v]);
      const __m512 d = _mm512_mul_ps(s, gv);
      store16<Masked>(r + 16 * v, m[v], d);
      b[v] = _mm512_fmadd_ps(ni, d, b[v]);
    }
  }
  for (int v = 0; v < V; ++v) {
    store16<Masked>(o + j + 16 * v, m[v], a[v]);
    store16<Masked>(acc_next + j + 16 * v, m[v], b[v]);
  }
}

// Strips of four registers: the prefill's blocks of 64 columns in one pass
// over the rows. Strips of two (two passes) measured the same.
constexpr int DELTA_REGS = 4;
static_assert(DELTA_REGS == 4, "the column tail below takes 1 to 4 registers");

}  // namespace

OLVU_AVX512 void vdot_rows_multi_avx512(const float* const* q, int32_t nq, const float* rows, int64_t stride,
                                        int32_t n_rows, int32_t d, float scale, float* const* out) {
  int32_t i = 0;
  for (; i + 4 <= nq; i += 4) {
    const float* qs[4] = {q[i], q[i + 1], q[i + 2], q[i + 3]};
    int32_t j = 0;
    for (; j + 8 <= n_rows; j += 8) dot_block<2>(qs, rows, stride, j, 8, d, scale, out + i);
    for (; j < n_rows; j += 4) dot_block<1>(qs, rows, stride, j, std::min(4, n_rows - j), d, scale, out + i);
  }
  // Fewer than four queries would fill the other halves with copies, up to
  // four times the multiply-adds for one query (a model whose key/value heads
  // serve one query head each); the AVX2 form takes them with the same bits.
  if (i < nq) vdot_rows_multi_avx2(q + i, nq - i, rows, stride, n_rows, d, scale, out + i);
}

OLVU_AVX512 void vweighted_rows_multi_avx512(const float* const* w, int32_t nq, const float* rows, int64_t stride,
                                             int32_t n_rows, int32_t d, float* const* out) {
  int32_t i = 0;
  for (; i + 4 <= nq; i += 4) weighted_multi<4>(w + i, rows, stride, n_rows, d, out + i);
  switch (nq - i) {
    case 3: weighted_multi<3>(w + i, rows, stride, n_rows, d, out + i); break;
    case 2: weighted_multi<2>(w + i, rows, stride, n_rows, d, out + i); break;
    case 1: weighted_multi<1>(w + i, rows, stride, n_rows, d, out + i); break;
    default: break;
  }
}

OLVU_AVX512 void vdelta_update_read_next_avx512(float* S, int32_t rows, int32_t cols, const float* k,
                                                const float* delta, const float* q, float* o, float g_next,
                                                const float* k_next, float* acc_next) {
  constexpr int32_t W = 16 * DELTA_REGS;
  const __m512 gv = _mm512_set1_ps(g_next);
  int32_t j = 0;
  for (; j + W <= cols; j += W)
    delta_next_strip<DELTA_REGS, false>(S, rows, cols, j, k, delta, q, o, gv, k_next, acc_next);
  switch ((cols - j + 15) / 16) {
    case 1: delta_next_strip<1, true>(S, rows, cols, j, k, delta, q, o, gv, k_next, acc_next); break;
    case 2: delta_next_strip<2, true>(S, rows, cols, j, k, delta, q, o, gv, k_next, acc_next); break;
    case 3: delta_next_strip<3, true>(S, rows, cols, j, k, delta, q, o, gv, k_next, acc_next); break;
    case 4: delta_next_strip<4, true>(S, rows, cols, j, k, delta, q, o, gv, k_next, acc_next); break;
    default: break;
  }
}

}  // namespace vec_detail

#endif
