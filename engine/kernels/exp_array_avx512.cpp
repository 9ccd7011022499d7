// The exponential of sixteen floats at a time with AVX-512, eight to a
// register in double precision, by the evaluation of kernels/exp_eval.h.
#include "kernels/exp_array.h"

#if defined(__x86_64__)

#include <cmath>
#include <cstring>

#include "kernels/avx512_intrinsics.h"
#include "kernels/cpu_features.h"
#include "kernels/exp_eval.h"

// As for AVX2, these may run only once exp_array_avx512 has passed the check for F, BW, DQ and VL.
#define OLVU_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

namespace {

// The constants are broadcast once per call. The 32 table entries sit in four registers of eight,
// so the lookup needs no gather.
struct Consts {
  __m512d inv, shift, c0, c1, c2, one;
  __m512i t0, t1, t2, t3;
};

OLVU_AVX512 inline __m256 exp8(__m512d xd, const Consts& c) {
  __m512d kd = _mm512_fmadd_pd(c.inv, xd, c.shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, c.shift);
  const __m512d r = _mm512_fmsub_pd(c.inv, xd, kd);
  // Entry ki mod 32: the low three bits pick within a register, bit 3 one of
  // a pair, bit 4 the pair.
  const __m512i lo = _mm512_permutex2var_epi64(c.t0, ki, c.t1);
  const __m512i hi = _mm512_permutex2var_epi64(c.t2, ki, c.t3);
  // Bit 4 of k (value 16) chooses entries 16 to 31. The add then puts k's whole part in the
  // exponent, as in the AVX2 path.
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i t = _mm512_add_epi64(_mm512_mask_blend_epi64(upper, lo, hi), _mm512_slli_epi64(ki, 47));
  const __m512d s = _mm512_castsi512_pd(t);
  const __m512d z = _mm512_fmadd_pd(c.c0, r, c.c1);
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(c.c2, r, c.one);
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
}

OLVU_AVX512 void exp_avx512(const float* x, float* y, int64_t n, bool negate) {
  Consts c;
  c.inv = _mm512_set1_pd(exp_eval::kInvLn2x32);
  c.shift = _mm512_set1_pd(exp_eval::kShift);
  c.c0 = _mm512_set1_pd(exp_eval::kC0);
  c.c1 = _mm512_set1_pd(exp_eval::kC1);
  c.c2 = _mm512_set1_pd(exp_eval::kC2);
  c.one = _mm512_set1_pd(1.0);
  c.t0 = _mm512_load_si512(exp_eval::kPow2);
  c.t1 = _mm512_load_si512(exp_eval::kPow2 + 8);
  c.t2 = _mm512_load_si512(exp_eval::kPow2 + 16);
  c.t3 = _mm512_load_si512(exp_eval::kPow2 + 24);
  const __m512i sign = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff), large = _mm512_set1_epi32(exp_eval::kLargeBits - 1);
  for (int64_t i = 0; i < n; i += 16) {
    // Lanes past n are masked. With 5 values left the mask is 0x1f: the load zeroes the other
    // lanes and the store leaves them untouched, so the tail needs no copy and y may be x.
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512i v = _mm512_castps_si512(_mm512_maskz_loadu_ps(m, x + i));
    if (negate) v = _mm512_xor_si512(v, sign);
    // The compare is masked too, so padding lanes are never flagged. A set bit means |x| >= 88
    // after any negation.
    const __mmask16 other = _mm512_mask_cmpgt_epi32_mask(m, _mm512_and_si512(v, magnitude), large);
    const __m512 vf = _mm512_castsi512_ps(v);
    // Both halves of eight are widened to double, evaluated, then joined back into one register of
    // sixteen floats.
    const __m256 a = exp8(_mm512_cvtps_pd(_mm512_castps512_ps256(vf)), c);
    const __m256 b = exp8(_mm512_cvtps_pd(_mm512_extractf32x8_ps(vf, 1)), c);
    const __m512 out = _mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1);
    // Flagged lanes take the library's expf of the negated input through aligned copies, before
    // the masked store.
    if (other) {
      alignas(64) float in[16], res[16];
      _mm512_store_ps(in, vf);
      _mm512_store_ps(res, out);
      for (int l = 0; l < 16; ++l)
        if ((other >> l) & 1) res[l] = expf(in[l]);
      _mm512_mask_storeu_ps(y + i, m, _mm512_load_ps(res));
    } else {
      _mm512_mask_storeu_ps(y + i, m, out);
    }
  }
}

}  // namespace

namespace exp_detail {
ExpArrayFn exp_array_avx512() { return isa_supported(Isa::Avx512) ? exp_avx512 : nullptr; }
}  // namespace exp_detail

#else

namespace exp_detail {
ExpArrayFn exp_array_avx512() { return nullptr; }
}  // namespace exp_detail

#endif
