// The evaluation of expf that the vector exponentials share, as glibc's expf
// carries it out (its build with fused multiply-adds): in double precision,
// x * 32 / ln 2 = k + r with k an integer and |r| <= 1/2, by a fused
// multiply-add with kShift (k lands in the low bits) and r by a second fused
// multiply-add; then 2^(k/32) from kPow2 and the exponent field, times
// 1 + C2 r + C1 r^2 + C0 r^3 as fma(fma(C0, r, C1), r * r, fma(C2, r, 1)),
// rounded once to float. Every step is the same IEEE operation in the same
// order with the same fusions, so every result has the library's bits;
// inputs of magnitude 88 or more (overflow, underflow, infinities, NaNs),
// where the library takes other paths, go to the library itself.
#pragma once

#include <cstdint>

namespace exp_eval {

// 2^(i/32) rounded to double, less i << 47: adding k << 47 to entry k mod 32
// then gives 2^(k/32) with its exponent in place.
alignas(64) inline constexpr uint64_t kPow2[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull,
};
inline constexpr double kInvLn2x32 = 0x1.71547652b82fep+5;  // 32 / ln 2
inline constexpr double kShift = 0x1.8p+52;                 // adding it rounds to an integer, kept in the low bits
// 2^(r/32) ~ 1 + C2 r + C1 r^2 + C0 r^3.
inline constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13, kC2 = 0x1.62e42ff0c52d6p-6;
// |x| >= 88 as the bits of |x|.
inline constexpr int32_t kLargeBits = 0x42b00000;

}  // namespace exp_eval
