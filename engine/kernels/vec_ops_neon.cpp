// The fixed-order vector helpers for arm64 Advanced SIMD: the eight lanes of
// the portable dot product are two four-lane registers, every other helper
// runs four columns per register; several rows or queries go at once so that
// every loaded row serves all of them. Each lane sums in the portable order.
// Guest instruction counts under qemu: TUNING.md.
#include "kernels/vec_ops.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cmath>

namespace vec_detail {

namespace {

// Lanes 0..3 in lo, 4..7 in hi: ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7)), as
// vdot_scalar combines them.
inline float reduce8(float32x4_t lo, float32x4_t hi) {
  // Lane i of t holds l_i+l_(i+4); adding its low and high halves pairs t0 with t2 and t1 with t3,
  // and vpadds adds those two sums, giving exactly the grouping described above.
  const float32x4_t t = vaddq_f32(lo, hi);
  return vpadds_f32(vadd_f32(vget_low_f32(t), vget_high_f32(t)));
}

// Carries the scalar sum on from the reduced vector total s, one fused multiply-add per element in
// ascending order. When from >= n it returns s unchanged.
inline float dot_tail(const float* a, const float* b, int32_t from, int32_t n, float s) {
  for (int32_t k = from; k < n; ++k) s = std::fmaf(a[k], b[k], s);
  return s;
}

}  // namespace

float vdot_neon(const float* a, const float* b, int32_t n) {
  float32x4_t lo = vdupq_n_f32(0.0f), hi = lo;
  // Rounds n down to a multiple of eight for the vector loop: n=21 gives n8=16, and dot_tail
  // covers elements 16..20. A negative n gives n8=0 and an empty tail, so the result is 0.
  const int32_t n8 = n >= 0 ? n / 8 * 8 : 0;
  for (int32_t c = 0; c < n8; c += 8) {
    // lo takes lanes 0..3 of every eight-element block and hi takes lanes 4..7. Each lane fuses
    // its own products in ascending block order, which keeps the portable order.
    lo = vfmaq_f32(lo, vld1q_f32(a + c), vld1q_f32(b + c));
    hi = vfmaq_f32(hi, vld1q_f32(a + c + 4), vld1q_f32(b + c + 4));
  }
  return dot_tail(a, b, n8, n, reduce8(lo, hi));
}

void vdot_rows_neon(const float* q, const float* rows, int64_t stride, int32_t n_rows, int32_t d,
                    float scale, float* out) {
  // Uses the same rounding as vdot_neon, so a row gets the same bits whether the four-row block or
  // the single-row fallback handles it.
  const int32_t d8 = d >= 0 ? d / 8 * 8 : 0;
  int32_t j = 0;
  // Four rows at once: each row keeps its own accumulators and order.
  for (; j + 4 <= n_rows; j += 4) {
    // j is promoted to int64 by stride, so row offsets are computed in 64 bits even for large
    // tables.
    const float* r[4] = {rows + j * stride, rows + (j + 1) * stride, rows + (j + 2) * stride,
                         rows + (j + 3) * stride};
    float32x4_t lo[4], hi[4];
    for (int u = 0; u < 4; ++u) lo[u] = hi[u] = vdupq_n_f32(0.0f);
    for (int32_t c = 0; c < d8; c += 8) {
      // The query block is loaded once per eight columns and shared by all four rows. Only the row
      // loads repeat.
      const float32x4_t x0 = vld1q_f32(q + c), x1 = vld1q_f32(q + c + 4);
      for (int u = 0; u < 4; ++u) {
        lo[u] = vfmaq_f32(lo[u], x0, vld1q_f32(r[u] + c));
        hi[u] = vfmaq_f32(hi[u], x1, vld1q_f32(r[u] + c + 4));
      }
    }
    // Each row's tail continues from its own reduced sum, and scale is applied last, matching
    // vdot_neon(q, r[u], d) * scale bit for bit.
    for (int u = 0; u < 4; ++u) out[j + u] = dot_tail(q, r[u], d8, d, reduce8(lo[u], hi[u])) * scale;
  }
  // Leftover rows take the single-row path. With n_rows=7, rows 0..3 go through the block above
  // and rows 4..6 through three vdot_neon calls.
  for (; j < n_rows; ++j) out[j] = vdot_neon(q, rows + j * stride, d) * scale;
}

void vweighted_rows_neon(const float* w, const float* rows, int64_t stride, int32_t n_rows,
                         int32_t d, float* out) {
  // out[e] is the sum over rows j of w[j]*rows[j][e], built as one fma chain in ascending j. The
  // 32-column, 4-column and scalar paths all keep that chain, so the split does not change
  // results. With d=45, columns 0..31, then 32..43, then 44 are handled. With n_rows=0 every
  // out[e] is 0.
  int32_t e = 0;
  for (; e + 32 <= d; e += 32) {
    float32x4_t o[8];
    for (int v = 0; v < 8; ++v) o[v] = vdupq_n_f32(0.0f);
    for (int32_t j = 0; j < n_rows; ++j) {
      // One broadcast weight scales all eight registers of the row segment.
      const float32x4_t wj = vdupq_n_f32(w[j]);
      const float* r = rows + j * stride + e;
      for (int v = 0; v < 8; ++v) o[v] = vfmaq_f32(o[v], wj, vld1q_f32(r + 4 * v));
    }
    for (int v = 0; v < 8; ++v) vst1q_f32(out + e + 4 * v, o[v]);
  }
  for (; e + 4 <= d; e += 4) {
    float32x4_t o = vdupq_n_f32(0.0f);
    for (int32_t j = 0; j < n_rows; ++j) o = vfmaq_f32(o, vdupq_n_f32(w[j]), vld1q_f32(rows + j * stride + e));
    vst1q_f32(out + e, o);
  }
  for (; e < d; ++e) {
    float s = 0.0f;
    for (int32_t j = 0; j < n_rows; ++j) s = std::fmaf(w[j], rows[j * stride + e], s);
    out[e] = s;
  }
}

// Four queries against two rows at a time: eight independent dot products,
// each summing in vdot's order.
void vdot_rows_multi_neon(const float* const* q, int32_t nq, const float* rows, int64_t stride,
                          int32_t n_rows, int32_t d, float scale, float* const* out) {
  // Same rounding as vdot_neon, so every query-row pair sums exactly as a lone vdot would.
  const int32_t d8 = d >= 0 ? d / 8 * 8 : 0;
  int32_t i = 0;
  for (; i + 4 <= nq; i += 4) {
    const float* qs[4] = {q[i], q[i + 1], q[i + 2], q[i + 3]};
    int32_t j = 0;
    for (; j + 2 <= n_rows; j += 2) {
      const float* r[2] = {rows + j * stride, rows + (j + 1) * stride};
      float32x4_t lo[4][2], hi[4][2];
      for (int u = 0; u < 4; ++u) lo[u][0] = lo[u][1] = hi[u][0] = hi[u][1] = vdupq_n_f32(0.0f);
      for (int32_t c = 0; c < d8; c += 8) {
        // Both rows' eight-element blocks are loaded once per step and fused into all four
        // queries. Only the query loads repeat per query.
        const float32x4_t v0 = vld1q_f32(r[0] + c), v1 = vld1q_f32(r[0] + c + 4);
        const float32x4_t w0 = vld1q_f32(r[1] + c), w1 = vld1q_f32(r[1] + c + 4);
        for (int u = 0; u < 4; ++u) {
          const float32x4_t x0 = vld1q_f32(qs[u] + c), x1 = vld1q_f32(qs[u] + c + 4);
          lo[u][0] = vfmaq_f32(lo[u][0], x0, v0);
          hi[u][0] = vfmaq_f32(hi[u][0], x1, v1);
          lo[u][1] = vfmaq_f32(lo[u][1], x0, w0);
          hi[u][1] = vfmaq_f32(hi[u][1], x1, w1);
        }
      }
      // out[i+u] is query i+u's output array, indexed by row.
      for (int u = 0; u < 4; ++u)
        for (int t = 0; t < 2; ++t)
          out[i + u][j + t] = dot_tail(qs[u], r[t], d8, d, reduce8(lo[u][t], hi[u][t])) * scale;
    }
    // An odd n_rows leaves one last row, which goes through vdot_neon for each of the four
    // queries.
    for (; j < n_rows; ++j)
      for (int u = 0; u < 4; ++u) out[i + u][j] = vdot_neon(qs[u], rows + j * stride, d) * scale;
  }
  // Queries beyond a multiple of four use the one-query row kernel, which yields the same values
  // for each pair.
  for (; i < nq; ++i) vdot_rows_neon(q[i], rows, stride, n_rows, d, scale, out[i]);
}

// Four weight vectors over 16 columns at a time: each row block is loaded
// once and fused into all four, every column summing rows in order.
void vweighted_rows_multi_neon(const float* const* w, int32_t nq, const float* rows,
                               int64_t stride, int32_t n_rows, int32_t d, float* const* out) {
  // Per block of four weight vectors, sixteen columns need sixteen accumulators, a[u][v], plus
  // four row registers.
  int32_t i = 0;
  for (; i + 4 <= nq; i += 4) {
    const float* ws[4] = {w[i], w[i + 1], w[i + 2], w[i + 3]};
    int32_t e = 0;
    for (; e + 16 <= d; e += 16) {
      float32x4_t a[4][4];
      for (int u = 0; u < 4; ++u)
        for (int v = 0; v < 4; ++v) a[u][v] = vdupq_n_f32(0.0f);
      for (int32_t j = 0; j < n_rows; ++j) {
        const float* r = rows + j * stride + e;
        float32x4_t rv[4];
        // The row's sixteen columns are loaded once and then fused with each of the four weights.
        for (int v = 0; v < 4; ++v) rv[v] = vld1q_f32(r + 4 * v);
        for (int u = 0; u < 4; ++u) {
          const float32x4_t wj = vdupq_n_f32(ws[u][j]);
          for (int v = 0; v < 4; ++v) a[u][v] = vfmaq_f32(a[u][v], wj, rv[v]);
        }
      }
      for (int u = 0; u < 4; ++u)
        for (int v = 0; v < 4; ++v) vst1q_f32(out[i + u] + e + 4 * v, a[u][v]);
    }
    for (; e + 4 <= d; e += 4) {
      float32x4_t a[4];
      for (int u = 0; u < 4; ++u) a[u] = vdupq_n_f32(0.0f);
      for (int32_t j = 0; j < n_rows; ++j) {
        const float32x4_t v = vld1q_f32(rows + j * stride + e);
        for (int u = 0; u < 4; ++u) a[u] = vfmaq_f32(a[u], vdupq_n_f32(ws[u][j]), v);
      }
      for (int u = 0; u < 4; ++u) vst1q_f32(out[i + u] + e, a[u]);
    }
    // Scalar columns keep the same ascending-row fma chain per weight vector, so out[u][e] matches
    // vweighted_rows_neon for that vector.
    for (; e < d; ++e)
      for (int u = 0; u < 4; ++u) {
        float s = 0.0f;
        for (int32_t j = 0; j < n_rows; ++j) s = std::fmaf(ws[u][j], rows[j * stride + e], s);
        out[i + u][e] = s;
      }
  }
  // Remaining weight vectors fall back to the one-vector kernel with the same per-column order.
  for (; i < nq; ++i) vweighted_rows_neon(w[i], rows, stride, n_rows, d, out[i]);
}

// Computes y = (x + x*w) * q as one fused x*w+x per element and then a multiply by q.
void vnorm_scale_neon(const float* x, const float* w, float q, float* y, int32_t n) {
  const float32x4_t qv = vdupq_n_f32(q);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t xv = vld1q_f32(x + i);
    // w is a tensor's data, at any byte offset: read as bytes.
    const float32x4_t wv = vreinterpretq_f32_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(w + i)));
    vst1q_f32(y + i, vmulq_f32(vfmaq_f32(xv, xv, wv), qv));
  }
  // The tail computes the same fma(x, w, x) * q per element, reading w through load_f32 instead of
  // a float dereference.
  for (; i < n; ++i) y[i] = std::fmaf(x[i], load_f32(w + i), x[i]) * q;
}

// S is a rows by cols row-major state. Every element is multiplied by g in place, and acc[j] = sum
// over i of k[i]*S[i][j], read after the decay. Rows are summed in order in each of the 32-column,
// 4-column and scalar paths.
void vdelta_decay_read_neon(float* S, int32_t rows, int32_t cols, float g, const float* k,
                            float* acc) {
  const float32x4_t gv = vdupq_n_f32(g);
  int32_t j = 0;
  for (; j + 32 <= cols; j += 32) {
    float32x4_t a[8];
    for (int v = 0; v < 8; ++v) a[v] = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < rows; ++i) {
      // The row offset is formed in 64 bits, so rows*cols beyond the int32 range still addresses
      // correctly.
      float* r = S + static_cast<int64_t>(i) * cols + j;
      const float32x4_t ki = vdupq_n_f32(k[i]);
      for (int v = 0; v < 8; ++v) {
        // The decayed value is stored first and then fused into acc, so acc reads the state after
        // the decay.
        const float32x4_t s = vmulq_f32(vld1q_f32(r + 4 * v), gv);
        vst1q_f32(r + 4 * v, s);
        a[v] = vfmaq_f32(a[v], ki, s);
      }
    }
    for (int v = 0; v < 8; ++v) vst1q_f32(acc + j + 4 * v, a[v]);
  }
  for (; j + 4 <= cols; j += 4) {
    float32x4_t a = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      const float32x4_t s = vmulq_f32(vld1q_f32(r), gv);
      vst1q_f32(r, s);
      a = vfmaq_f32(a, vdupq_n_f32(k[i]), s);
    }
    vst1q_f32(acc + j, a);
  }
  for (; j < cols; ++j) {
    float a = 0.0f;
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      *r = *r * g;
      a = std::fmaf(k[i], *r, a);
    }
    acc[j] = a;
  }
}

// Applies the rank-one update S[i][j] += k[i]*delta[j] in place. It then reads o[j] = sum over i
// of q[i]*S[i][j] from the updated state, rows in ascending order.
void vdelta_update_read_neon(float* S, int32_t rows, int32_t cols, const float* k,
                             const float* delta, const float* q, float* o) {
  int32_t j = 0;
  for (; j + 32 <= cols; j += 32) {
    float32x4_t a[8], dv[8];
    for (int v = 0; v < 8; ++v) {
      a[v] = vdupq_n_f32(0.0f);
      // delta's columns for this block are loaded once and reused for every row.
      dv[v] = vld1q_f32(delta + j + 4 * v);
    }
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      const float32x4_t ki = vdupq_n_f32(k[i]), qi = vdupq_n_f32(q[i]);
      for (int v = 0; v < 8; ++v) {
        // vfmaq_f32(r, ki, dv) is r + ki*dv fused, the same single rounding as the scalar
        // fmaf(k[i], delta[j], *r).
        const float32x4_t s = vfmaq_f32(vld1q_f32(r + 4 * v), ki, dv[v]);
        vst1q_f32(r + 4 * v, s);
        a[v] = vfmaq_f32(a[v], qi, s);
      }
    }
    for (int v = 0; v < 8; ++v) vst1q_f32(o + j + 4 * v, a[v]);
  }
  for (; j + 4 <= cols; j += 4) {
    float32x4_t a = vdupq_n_f32(0.0f);
    const float32x4_t dv = vld1q_f32(delta + j);
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      const float32x4_t s = vfmaq_f32(vld1q_f32(r), vdupq_n_f32(k[i]), dv);
      vst1q_f32(r, s);
      a = vfmaq_f32(a, vdupq_n_f32(q[i]), s);
    }
    vst1q_f32(o + j, a);
  }
  for (; j < cols; ++j) {
    float a = 0.0f;
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      *r = std::fmaf(k[i], delta[j], *r);
      a = std::fmaf(q[i], *r, a);
    }
    o[j] = a;
  }
}

// Does in one pass over S what vdelta_update_read_neon followed by vdelta_decay_read_neon with
// g_next and k_next would do: update S, read o, decay by g_next, and read acc_next. The operations
// and their order are the same, so the results match.
void vdelta_update_read_next_neon(float* S, int32_t rows, int32_t cols, const float* k, const float* delta,
                                  const float* q, float* o, float g_next, const float* k_next, float* acc_next) {
  const float32x4_t gv = vdupq_n_f32(g_next);
  int32_t j = 0;
  // Sixteen columns per block keep a, b and dv at four registers each.
  for (; j + 16 <= cols; j += 16) {
    float32x4_t a[4], b[4], dv[4];
    for (int v = 0; v < 4; ++v) {
      a[v] = b[v] = vdupq_n_f32(0.0f);
      dv[v] = vld1q_f32(delta + j + 4 * v);
    }
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      const float32x4_t ki = vdupq_n_f32(k[i]), qi = vdupq_n_f32(q[i]), ni = vdupq_n_f32(k_next[i]);
      for (int v = 0; v < 4; ++v) {
        const float32x4_t s = vfmaq_f32(vld1q_f32(r + 4 * v), ki, dv[v]);
        // o reads the updated but not yet decayed value, as vdelta_update_read_neon would.
        a[v] = vfmaq_f32(a[v], qi, s);
        const float32x4_t d = vmulq_f32(s, gv);
        // Only the decayed value is written back, and acc_next reads that stored value.
        vst1q_f32(r + 4 * v, d);
        b[v] = vfmaq_f32(b[v], ni, d);
      }
    }
    for (int v = 0; v < 4; ++v) {
      vst1q_f32(o + j + 4 * v, a[v]);
      vst1q_f32(acc_next + j + 4 * v, b[v]);
    }
  }
  for (; j + 4 <= cols; j += 4) {
    float32x4_t a = vdupq_n_f32(0.0f), b = a;
    const float32x4_t dv = vld1q_f32(delta + j);
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      const float32x4_t s = vfmaq_f32(vld1q_f32(r), vdupq_n_f32(k[i]), dv);
      a = vfmaq_f32(a, vdupq_n_f32(q[i]), s);
      const float32x4_t d = vmulq_f32(s, gv);
      vst1q_f32(r, d);
      b = vfmaq_f32(b, vdupq_n_f32(k_next[i]), d);
    }
    vst1q_f32(o + j, a);
    vst1q_f32(acc_next + j, b);
  }
  for (; j < cols; ++j) {
    float a = 0.0f, b = 0.0f;
    for (int32_t i = 0; i < rows; ++i) {
      float* r = S + static_cast<int64_t>(i) * cols + j;
      // s is the updated element. It feeds o before the decay by g_next overwrites the state.
      const float s = std::fmaf(k[i], delta[j], *r);
      a = std::fmaf(q[i], s, a);
      *r = s * g_next;
      b = std::fmaf(k_next[i], *r, b);
    }
    o[j] = a;
    acc_next[j] = b;
  }
}

}  // namespace vec_detail

#endif
