// The exponential over arrays, with the bits of the platform maths library's
// expf for every input. The prefill takes hundreds of millions of them (the
// SwiGLU, the convolution's SiLU, the gated norm, the attention's softmax and
// gate), one library call each; on x86 with AVX-512 or AVX2 they are
// computed eight or four at a time by the same double-precision evaluation
// that glibc's expf (the build with fused multiply-adds, which glibc picks on
// these processors) carries out (kernels/exp_eval.h), and only after that
// evaluation has been checked against the library's own expf on this
// machine. Anything else takes the library's expf. The library's one call a
// value was most of the prefill's elementwise work.
// Zen 4, one thread: 8.97-9.09 cycles a value for the library, 2.68-2.73 in AVX2, 1.61-1.62 in AVX-512.
#pragma once

#include <cstdint>

// y[i] = expf(x[i]) for i < n; y may be x.
void exp_array(const float* x, float* y, int64_t n);
// y[i] = expf(-x[i]) for i < n; y may be x.
void exp_neg_array(const float* x, float* y, int64_t n);

namespace exp_detail {

// The library's expf, one call per value.
void exp_array_scalar(const float* x, float* y, int64_t n, bool negate);
// The vector evaluation, or null when this build or processor lacks it.
using ExpArrayFn = void (*)(const float* x, float* y, int64_t n, bool negate);
ExpArrayFn exp_array_avx512();
ExpArrayFn exp_array_avx2();
// True when the vector evaluation is in use: present, and equal to the
// library's expf on the inputs where a different evaluation would show.
bool exp_array_vectorised();
// Those inputs (finite floats whose results lie closest to a rounding
// boundary of the float format, where any other order of operations would
// round differently) followed by boundary and special values.
const float* exp_check_inputs(int32_t* n);

}  // namespace exp_detail
