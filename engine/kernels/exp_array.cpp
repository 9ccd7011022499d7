// The exponential over arrays: the library's expf value by value, or the
// vector evaluation once it has matched the library on this machine.
#include "kernels/exp_array.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace exp_detail {

void exp_array_scalar(const float* x, float* y, int64_t n, bool negate) {
  for (int64_t i = 0; i < n; ++i) y[i] = expf(negate ? -x[i] : x[i]);
}

namespace {

// The 64 finite inputs whose results lie closest to a rounding boundary, as
// tools/expf_hard_cases prints them (relative margins up to 5.2e-15), where
// another evaluation is likeliest to round differently: rounding r apart
// from its product, as a build without fused multiply-adds does, changes two
// results of all the floats, both of them here. Then the edges of the
// evaluation's range, the smallest and largest magnitudes and the values the
// library handles apart.
constexpr float kCheck[] = {
    0x1.e75bc4p-3, -0x1p-25, -0x1.d0c364p-8, -0x1.bc6008p+0,
    -0x1.4a76a8p-11, 0x1.1b318ep+1, 0x1.04845ep+5, 0x1.1265dp-4,
    -0x1.2437aep-10, 0x1.6f3234p-9, 0x1.82586ep+2, 0x1.287d6ap+1,
    -0x1.6f0c72p-9, -0x1.5c8c12p-2, 0x1.fefe02p-16, 0x1.bffffap-22,
    0x1.7ffffep-23, 0x1p-24, 0x1.fffffep-25, 0x1.7c234cp+0,
    -0x1.aec4d6p+2, 0x1.168a2ep-9, 0x1.dffff2p-21, 0x1.2e4ed8p+4,
    -0x1.f756ecp-12, 0x1.efffe2p-20, -0x1.fffffep-26, -0x1.a420f4p+4,
    -0x1.299058p-3, 0x1.f7ffc2p-19, -0x1.4ad55cp-12, -0x1.d1b46cp+1,
    -0x1.e14abp-7, 0x1.fbff82p-18, -0x1.000002p-25, -0x1.800002p-24,
    -0x1.400002p-23, -0x1.8eb796p-10, -0x1.7e5202p-7, -0x1.600004p-22,
    -0x1.bf261ap-14, -0x1.7cd34ap-5, -0x1.a80016p-20, -0x1.f8cbb2p+5,
    -0x1.2c0016p-19, -0x1.af4c76p-9, 0x1.fd7c0ap-15, 0x1.4c77f2p+2,
    -0x1.6a004p-18, -0x1.70101ep-10, -0x1.fffffcp-26, -0x1.8p-24,
    -0x1.e981d4p-16, -0x1.927b8ap-11, -0x1.93813ep-16, -0x1.b15878p-8,
    -0x1.1f42e8p-1, 0x1.fbb822p-14, 0x1.fdff02p-17, -0x1.fb7fb8p-13,
    -0x1.6f7b5ap-2, 0x1.a024b4p-9, 0x1.206302p-5, -0x1.9424fcp-14,
    0.0f, -0.0f, 0x1p-149f, -0x1p-149f, 0x1p-126f, -0x1p-126f, 1.0f, -1.0f,
    0x1.5fffffp+6f, -0x1.5fffffp+6f, 0x1.6p+6f, -0x1.6p+6f, 0x1.62e42ep+6f, 0x1.62e430p+6f,
    -0x1.9d1d9ep+6f, -0x1.9fe368p+6f, -0x1.9fe36ap+6f, 0x1p+7f, -0x1p+7f,
    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
};

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The widest vector evaluation, if it gives the library's bits on every check
// input, both signs, and on a sweep of the whole range of |x| < 88.
ExpArrayFn checked() {
  ExpArrayFn f = exp_array_avx512();
  if (!f) f = exp_array_avx2();
  if (!f) return nullptr;
  constexpr int32_t kSweep = 4096;
  float in[sizeof kCheck / sizeof kCheck[0] + kSweep], out[sizeof in / sizeof in[0]];
  int32_t n = 0;
  for (float v : kCheck) in[n++] = v;
  for (int32_t i = 0; i < kSweep; ++i) in[n++] = -88.0f + 176.0f * (static_cast<float>(i) + 0.37f) / kSweep;
  for (const bool negate : {false, true}) {
    f(in, out, n, negate);
    for (int32_t i = 0; i < n; ++i)
      if (!same_bits(out[i], expf(negate ? -in[i] : in[i]))) return nullptr;
  }
  return f;
}

ExpArrayFn vector_form() {
  static const ExpArrayFn f = checked();
  return f;
}

}  // namespace

bool exp_array_vectorised() { return vector_form() != nullptr; }

const float* exp_check_inputs(int32_t* n) {
  *n = static_cast<int32_t>(sizeof kCheck / sizeof kCheck[0]);
  return kCheck;
}

}  // namespace exp_detail

void exp_array(const float* x, float* y, int64_t n) {
  if (const exp_detail::ExpArrayFn f = exp_detail::vector_form()) return f(x, y, n, false);
  exp_detail::exp_array_scalar(x, y, n, false);
}

void exp_neg_array(const float* x, float* y, int64_t n) {
  if (const exp_detail::ExpArrayFn f = exp_detail::vector_form()) return f(x, y, n, true);
  exp_detail::exp_array_scalar(x, y, n, true);
}
