// The exponential of sixteen floats at a time with AVX-512, evaluated as
// glibc's expf evaluates one (its build with fused multiply-adds): in double
// precision, x * 32 / ln 2 = k + r with k an integer and |r| <= 1/2, then
// 2^(k/32) from a table of 32 powers and the exponent field, times a cubic in
// r, rounded once to float. Every step is the same IEEE operation in the same
// order, with the same fusions, so every result has the library's bits;
// inputs of magnitude 88 or more (overflow, underflow, infinities, NaNs), where
// the library takes other paths, are handed to the library itself.
#include "kernels/exp_array.h"

#if defined(__x86_64__)

#include <cmath>
#include <cstring>

#include "kernels/avx512_intrinsics.h"
#include "kernels/cpu_features.h"

#define OLVU_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))

namespace {

// 2^(i/32) rounded to double, less i << 47: adding k << 47 to entry k mod 32
// then gives 2^(k/32) with its exponent in place.
alignas(64) constexpr uint64_t kPow2[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull,
};
constexpr double kInvLn2x32 = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double kShift = 0x1.8p+52;                 // adding it rounds to an integer, kept in the low bits
// 2^(r/32) ~ 1 + C2 r + C1 r^2 + C0 r^3.
constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13, kC2 = 0x1.62e42ff0c52d6p-6;
// |x| >= 88 as the bits of |x|.
constexpr int32_t kLargeBits = 0x42b00000;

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
  c.inv = _mm512_set1_pd(kInvLn2x32);
  c.shift = _mm512_set1_pd(kShift);
  c.c0 = _mm512_set1_pd(kC0);
  c.c1 = _mm512_set1_pd(kC1);
  c.c2 = _mm512_set1_pd(kC2);
  c.one = _mm512_set1_pd(1.0);
  c.t0 = _mm512_load_si512(kPow2);
  c.t1 = _mm512_load_si512(kPow2 + 8);
  c.t2 = _mm512_load_si512(kPow2 + 16);
  c.t3 = _mm512_load_si512(kPow2 + 24);
  const __m512i sign = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff), large = _mm512_set1_epi32(kLargeBits - 1);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << (n - i)) - 1);
    __m512i v = _mm512_castps_si512(_mm512_maskz_loadu_ps(m, x + i));
    if (negate) v = _mm512_xor_si512(v, sign);
    const __mmask16 other = _mm512_mask_cmpgt_epi32_mask(m, _mm512_and_si512(v, magnitude), large);
    const __m512 vf = _mm512_castsi512_ps(v);
    const __m256 a = exp8(_mm512_cvtps_pd(_mm512_castps512_ps256(vf)), c);
    const __m256 b = exp8(_mm512_cvtps_pd(_mm512_extractf32x8_ps(vf, 1)), c);
    const __m512 out = _mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1);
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
