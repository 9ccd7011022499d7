// Fixed-order vector helpers: the portable scalar forms, which define every
// order, and the dispatch to a vector form with the same bits (those live in
// vec_ops_<set>.cpp): on x86 AVX-512 for the helpers that have such a form,
// else AVX2+FMA, chosen once from the processor's features; NEON always on
// arm64.
#include "kernels/vec_ops.h"

#include <cmath>

namespace vec_detail {

// The result is cached in a function-local static, so the feature check runs once, on the first
// call. Both AVX2 and FMA are required because every AVX2 form fuses its multiply-adds.
bool have_avx2() {
#if defined(__x86_64__)
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
#else
  return false;
#endif
}

bool have_avx512() {
#if defined(__x86_64__)
  // This follows `best_isa()`, so these helpers agree with the rest of the engine on whether
  // AVX-512 is in use. The answer is cached once.
  static const bool ok = best_isa() == Isa::Avx512;
  return ok;
#else
  return false;
#endif
}

Isa vec_isa() {
#if defined(__x86_64__)
  // Checked widest first: a processor with AVX-512 reports `Avx512` even though only three helpers
  // have such a form.
  return have_avx512() ? Isa::Avx512 : have_avx2() ? Isa::Avx2 : Isa::Scalar;
#elif defined(__aarch64__)
  return Isa::Neon;
#else
  return Isa::Scalar;
#endif
}

// ---- scalar forms -------------------------------------------------------

float vdot_scalar(const float* a, const float* b, int32_t n) {
  // Eight separate lane sums match the lanes of an eight-float register, so the vector forms can
  // reproduce these bits. For n = 19: n8 = 16, two chunks fill the lanes, and then elements 16..18
  // are fused into the combined sum in order.
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // A negative n gives n8 = 0, and the tail loop does not run, so the result is +0.
  const int32_t n8 = n >= 0 ? n / 8 * 8 : 0;
  for (int32_t c = 0; c < n8; c += 8)
    for (int i = 0; i < 8; ++i) l[i] = std::fmaf(a[c + i], b[c + i], l[i]);
  // The lanes are paired in the same order as `reduce8` in the AVX2 form. Regrouping these
  // additions would change the rounding.
  const float t0 = l[0] + l[4], t1 = l[1] + l[5], t2 = l[2] + l[6], t3 = l[3] + l[7];
  float s = (t0 + t2) + (t1 + t3);
  for (int32_t k = n8; k < n; ++k) s = std::fmaf(a[k], b[k], s);
  return s;
}

void vdot_rows_scalar(const float* q, const float* rows, int64_t stride, int32_t n_rows,
                      int32_t d, float scale, float* out) {
  // `j * stride` is computed in int64, because stride is int64, so large row offsets do not wrap.
  for (int32_t j = 0; j < n_rows; ++j) out[j] = vdot_scalar(q, rows + j * stride, d) * scale;
}

void vweighted_rows_scalar(const float* w, const float* rows, int64_t stride, int32_t n_rows,
                           int32_t d, float* out) {
  // Output is zeroed first, so n_rows = 0 leaves `out` at +0.
  for (int32_t e = 0; e < d; ++e) out[e] = 0.0f;
  for (int32_t j = 0; j < n_rows; ++j) {
    const float* r = rows + j * stride;
    // Each column adds its rows in ascending j. The vector forms keep this per-column order.
    for (int32_t e = 0; e < d; ++e) out[e] = std::fmaf(w[j], r[e], out[e]);
  }
}

void vdot_rows_multi_scalar(const float* const* q, int32_t nq, const float* rows, int64_t stride,
                            int32_t n_rows, int32_t d, float scale, float* const* out) {
  for (int32_t i = 0; i < nq; ++i) vdot_rows_scalar(q[i], rows, stride, n_rows, d, scale, out[i]);
}

void vweighted_rows_multi_scalar(const float* const* w, int32_t nq, const float* rows,
                                 int64_t stride, int32_t n_rows, int32_t d, float* const* out) {
  for (int32_t i = 0; i < nq; ++i) vweighted_rows_scalar(w[i], rows, stride, n_rows, d, out[i]);
}

void vnorm_scale_scalar(const float* x, const float* w, float q, float* y, int32_t n) {
  // The weight is read through `load_f32` because weight tensors may sit at any byte offset.
  // `fma(x, w, x)` rounds x*w + x once, and the product is then rounded again when multiplied by
  // q.
  for (int32_t i = 0; i < n; ++i) y[i] = std::fmaf(x[i], load_f32(w + i), x[i]) * q;
}

void vdelta_decay_read_scalar(float* S, int32_t rows, int32_t cols, float g, const float* k,
                              float* acc) {
  for (int32_t j = 0; j < cols; ++j) acc[j] = 0.0f;
  for (int32_t i = 0; i < rows; ++i) {
    // The row offset is widened to int64 before multiplying, so rows * cols past the int32 range
    // does not overflow.
    float* r = S + static_cast<int64_t>(i) * cols;
    for (int32_t j = 0; j < cols; ++j) {
      // The decayed value is stored first, so `acc` reads the state after decay.
      r[j] = r[j] * g;
      acc[j] = std::fmaf(k[i], r[j], acc[j]);
    }
  }
}

void vdelta_update_read_scalar(float* S, int32_t rows, int32_t cols, const float* k,
                               const float* delta, const float* q, float* o) {
  for (int32_t j = 0; j < cols; ++j) o[j] = 0.0f;
  for (int32_t i = 0; i < rows; ++i) {
    float* r = S + static_cast<int64_t>(i) * cols;
    for (int32_t j = 0; j < cols; ++j) {
      // `o` reads the updated state, not the state before the update.
      r[j] = std::fmaf(k[i], delta[j], r[j]);
      o[j] = std::fmaf(q[i], r[j], o[j]);
    }
  }
}

void vdelta_update_read_next_scalar(float* S, int32_t rows, int32_t cols, const float* k, const float* delta,
                                    const float* q, float* o, float g_next, const float* k_next, float* acc_next) {
  for (int32_t j = 0; j < cols; ++j) o[j] = acc_next[j] = 0.0f;
  for (int32_t i = 0; i < rows; ++i) {
    float* r = S + static_cast<int64_t>(i) * cols;
    for (int32_t j = 0; j < cols; ++j) {
      // `s` is kept so that `o` sees the updated state and `acc_next` sees it after the next
      // step's decay. For r = 2, k = 1, delta = 0.5, q = 2, g_next = 0.5, k_next = 3: s = 2.5, o =
      // 5, r becomes 1.25, and acc_next = 3.75.
      const float s = std::fmaf(k[i], delta[j], r[j]);
      o[j] = std::fmaf(q[i], s, o[j]);
      r[j] = s * g_next;
      acc_next[j] = std::fmaf(k_next[i], r[j], acc_next[j]);
    }
  }
}


}  // namespace vec_detail

using namespace vec_detail;

// Every helper runs the same form on every call of the process.
#if defined(__x86_64__)
#define OLVU_VEC(name, ...) (have_avx2() ? name##_avx2(__VA_ARGS__) : name##_scalar(__VA_ARGS__))
// Only the helpers written with this macro try an AVX-512 form; otherwise they fall back to the
// AVX2-or-scalar choice.
#define OLVU_VEC512(name, ...) (have_avx512() ? name##_avx512(__VA_ARGS__) : OLVU_VEC(name, __VA_ARGS__))
#elif defined(__aarch64__)
// On arm64 the NEON form is called with no runtime check.
#define OLVU_VEC(name, ...) name##_neon(__VA_ARGS__)
#else
#define OLVU_VEC(name, ...) name##_scalar(__VA_ARGS__)
#endif
#if !defined(__x86_64__)
// Builds that are not x86 have no `_avx512` forms, so this macro reduces to `OLVU_VEC`.
#define OLVU_VEC512(name, ...) OLVU_VEC(name, __VA_ARGS__)
#endif

float vdot(const float* a, const float* b, int32_t n) { return OLVU_VEC(vdot, a, b, n); }

void vdot_rows(const float* q, const float* rows, int64_t stride, int32_t n_rows, int32_t d,
               float scale, float* out) {
  OLVU_VEC(vdot_rows, q, rows, stride, n_rows, d, scale, out);
}

void vweighted_rows(const float* w, const float* rows, int64_t stride, int32_t n_rows, int32_t d,
                    float* out) {
  OLVU_VEC(vweighted_rows, w, rows, stride, n_rows, d, out);
}

void vdot_rows_multi(const float* const* q, int32_t nq, const float* rows, int64_t stride,
                     int32_t n_rows, int32_t d, float scale, float* const* out) {
  OLVU_VEC512(vdot_rows_multi, q, nq, rows, stride, n_rows, d, scale, out);
}

void vweighted_rows_multi(const float* const* w, int32_t nq, const float* rows, int64_t stride,
                          int32_t n_rows, int32_t d, float* const* out) {
  OLVU_VEC512(vweighted_rows_multi, w, nq, rows, stride, n_rows, d, out);
}

void vnorm_scale(const float* x, const float* w, float q, float* y, int32_t n) {
  OLVU_VEC(vnorm_scale, x, w, q, y, n);
}

void vdelta_decay_read(float* S, int32_t rows, int32_t cols, float g, const float* k, float* acc) {
  OLVU_VEC(vdelta_decay_read, S, rows, cols, g, k, acc);
}

void vdelta_update_read(float* S, int32_t rows, int32_t cols, const float* k, const float* delta,
                        const float* q, float* o) {
  OLVU_VEC(vdelta_update_read, S, rows, cols, k, delta, q, o);
}

void vdelta_update_read_next(float* S, int32_t rows, int32_t cols, const float* k, const float* delta,
                             const float* q, float* o, float g_next, const float* k_next, float* acc_next) {
  // The single pass must produce the same bits as `vdelta_update_read` followed by
  // `vdelta_decay_read` with g_next and k_next.
  OLVU_VEC512(vdelta_update_read_next, S, rows, cols, k, delta, q, o, g_next, k_next, acc_next);
}
