// The exponential of eight floats at a time with AVX2 and FMA, four to a
// register in double precision, by the evaluation of kernels/exp_eval.h.
#include "kernels/exp_array.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>

#include "kernels/cpu_features.h"
#include "kernels/exp_eval.h"

// Lets the functions below use AVX2 and FMA in a build without -march; they may run only where
// exp_array_avx2 has handed them out after the processor check.
#define OLVU_AVX2 __attribute__((target("avx2,fma")))

namespace {

struct Consts {
  __m256d inv, shift, c0, c1, c2, one;
};

// Four doubles to four floats. For x = 1.0 the first fused step gives k = 46 and r about 0.166.
// Entry 46 mod 32 = 14 plus 46 << 47 gives the bits of 2^(46/32), and the polynomial supplies
// 2^(r/32). The shift constant's own bits pass bit 63 under the shift by 47, so only k reaches the
// exponent.
OLVU_AVX2 inline __m128 exp4(__m256d xd, const Consts& c) {
  __m256d kd = _mm256_fmadd_pd(c.inv, xd, c.shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, c.shift);
  const __m256d r = _mm256_fmsub_pd(c.inv, xd, kd);
  const __m256i entry = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(exp_eval::kPow2),
                                               _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
  const __m256d s = _mm256_castsi256_pd(_mm256_add_epi64(entry, _mm256_slli_epi64(ki, 47)));
  const __m256d z = _mm256_fmadd_pd(c.c0, r, c.c1);
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(c.c2, r, c.one);
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
}

// Eight values from in to out, which may be in.
OLVU_AVX2 inline void exp8(const float* in, float* out, bool negate, const Consts& c) {
  __m256i v = _mm256_castps_si256(_mm256_loadu_ps(in));
  if (negate) v = _mm256_xor_si256(v, _mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
  const __m256i mag = _mm256_and_si256(v, _mm256_set1_epi32(0x7fffffff));
  // These are the lanes with |x| >= 88, infinities and NaNs included. Non-negative float bits
  // compare as integers in the order of their magnitudes. There is one mask bit per lane.
  const int other =
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(mag, _mm256_set1_epi32(exp_eval::kLargeBits - 1))));
  const __m256 vf = _mm256_castsi256_ps(v);
  const __m128 a = exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(vf)), c);
  const __m128 b = exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(vf, 1)), c);
  // Flagged lanes get the library's expf of the already negated input. That input is saved before
  // out is written, since out may be in.
  if (other) {
    alignas(32) float x[8];
    _mm256_store_ps(x, vf);
    _mm_storeu_ps(out, a);
    _mm_storeu_ps(out + 4, b);
    for (int l = 0; l < 8; ++l)
      if ((other >> l) & 1) out[l] = expf(x[l]);
    return;
  }
  _mm_storeu_ps(out, a);
  _mm_storeu_ps(out + 4, b);
}

OLVU_AVX2 void exp_avx2(const float* x, float* y, int64_t n, bool negate) {
  Consts c;
  c.inv = _mm256_set1_pd(exp_eval::kInvLn2x32);
  c.shift = _mm256_set1_pd(exp_eval::kShift);
  c.c0 = _mm256_set1_pd(exp_eval::kC0);
  c.c1 = _mm256_set1_pd(exp_eval::kC1);
  c.c2 = _mm256_set1_pd(exp_eval::kC2);
  c.one = _mm256_set1_pd(1.0);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) exp8(x + i, y + i, negate, c);
  // The tail goes through a zero-filled block, where zeros are never flagged; only the n - i real
  // results are copied back.
  if (i < n) {
    alignas(32) float in[8] = {}, out[8];
    for (int64_t j = i; j < n; ++j) in[j - i] = x[j];
    exp8(in, out, negate, c);
    for (int64_t j = i; j < n; ++j) y[j] = out[j - i];
  }
}

}  // namespace

namespace exp_detail {
ExpArrayFn exp_array_avx2() { return isa_supported(Isa::Avx2) ? exp_avx2 : nullptr; }
}  // namespace exp_detail

#else

namespace exp_detail {
ExpArrayFn exp_array_avx2() { return nullptr; }
}  // namespace exp_detail

#endif
