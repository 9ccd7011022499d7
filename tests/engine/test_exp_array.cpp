// The array exponential: its vector forms give the platform expf's bits for
// every one of the 2^32 floats, the arrays of every length and in place give
// the scalar form's bits, and the check that guards the vector form accepts it
// on this platform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernels/cpu_features.h"
#include "kernels/exp_array.h"
#include "kernels/exp_eval.h"

namespace {

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class ExpForm : public testing::TestWithParam<Isa> {};

TEST_P(ExpForm, GivesTheLibrarysBitsForEveryFloat) {
  const exp_detail::ExpArrayFn f =
      GetParam() == Isa::Avx512 ? exp_detail::exp_array_avx512() : exp_detail::exp_array_avx2();
  if (!f) GTEST_SKIP() << isa_name(GetParam()) << " is not on this processor";
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  constexpr uint64_t kChunk = 4096;
  std::vector<uint64_t> mismatches(threads, 0), first(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<float> in(kChunk), out(kChunk);
      for (uint64_t c = t; c < (1ull << 32) / kChunk; c += threads) {
        for (uint64_t i = 0; i < kChunk; ++i) {
          const uint32_t u = static_cast<uint32_t>(c * kChunk + i);
          std::memcpy(&in[i], &u, 4);
        }
        f(in.data(), out.data(), kChunk, false);
        for (uint64_t i = 0; i < kChunk; ++i)
          if (bits_of(out[i]) != bits_of(expf(in[i])) && mismatches[t]++ == 0) first[t] = bits_of(in[i]);
      }
    });
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(mismatches[t], 0u) << "first input 0x" << std::hex << first[t];
  // The tails and the negated form.
  std::vector<float> x = {1.5f, -3.25f, 100.0f, -0.0f, 20.0f, -87.5f, 0.001f, 7.0f, -9.0f, 42.0f, -1e-30f};
  for (size_t n = 0; n <= x.size(); ++n)
    for (const bool negate : {false, true}) {
      std::vector<float> got(x.begin(), x.begin() + n);
      f(got.data(), got.data(), static_cast<int64_t>(n), negate);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits_of(got[i]), bits_of(expf(negate ? -x[i] : x[i]))) << n << " " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, ExpForm, testing::Values(Isa::Avx512, Isa::Avx2),
                         [](const testing::TestParamInfo<Isa>& i) { return std::string(isa_name(i.param)); });

TEST(ExpArray, EveryLengthAndInPlaceMatchTheScalarForm) {
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  std::vector<float> x(1031);
  for (float& v : x) v = u(g);
  // Values the library handles apart, among ordinary ones.
  x[3] = std::numeric_limits<float>::infinity();
  x[17] = -std::numeric_limits<float>::infinity();
  x[18] = std::numeric_limits<float>::quiet_NaN();
  x[40] = 88.7f;
  x[41] = -103.5f;
  x[42] = -0.0f;
  for (const bool negate : {false, true})
    for (int64_t n : {0, 1, 5, 15, 16, 17, 31, 33, 64, 1031}) {
      std::vector<float> want(n), got(n), same(x.begin(), x.begin() + n);
      exp_detail::exp_array_scalar(x.data(), want.data(), n, negate);
      (negate ? exp_neg_array : exp_array)(x.data(), got.data(), n);
      (negate ? exp_neg_array : exp_array)(same.data(), same.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << "negate " << negate << " n " << n << " i " << i;
        ASSERT_EQ(bits_of(same[i]), bits_of(want[i])) << "in place, negate " << negate << " n " << n << " i " << i;
      }
    }
}

// The library's evaluation in scalar double precision, with the reduction's
// remainder r either fused as the library's build fuses it or rounded apart
// first, and the cubic either fused or not: what another build of the same
// algorithm would compute.
float evaluation(float x, bool fused_r, bool fused_poly) {
  using namespace exp_eval;
  const double inv = kInvLn2x32, shift = kShift;
  const double xd = x;
  double kd = std::fma(inv, xd, shift);
  uint64_t ki;
  std::memcpy(&ki, &kd, 8);
  kd -= shift;
  const double r = fused_r ? std::fma(inv, xd, -kd) : inv * xd - kd;
  // kd's low bits hold k = round(x * 32 / ln 2); 2^(k/32) = 2^((k mod 32) / 32) * 2^floor(k / 32).
  const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(ki));
  const double s = std::ldexp(std::exp2((k & 31) / 32.0), k >> 5);
  double y;
  if (fused_poly) {
    y = std::fma(std::fma(kC0, r, kC1), r * r, std::fma(kC2, r, 1.0));
  } else {
    const double z = kC0 * r + kC1, w = kC2 * r + 1.0;
    y = z * (r * r) + w;
  }
  return static_cast<float>(y * s);
}

TEST(ExpArray, CheckInputsCatchAnotherBuildOfTheSameAlgorithm) {
  int32_t n = 0;
  const float* in = exp_detail::exp_check_inputs(&n);
  auto differs = [&](bool fused_r, bool fused_poly) {
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(in[i]) < 88.0f && bits_of(evaluation(in[i], fused_r, fused_poly)) != bits_of(expf(in[i]))) ++count;
    return count;
  };
  if (differs(true, true) != 0) GTEST_SKIP() << "this platform's expf is not the evaluation the vector form mirrors";
  // Rounding r apart changes 2 results of the 2.2 billion floats below 88 in
  // magnitude; both are among the check inputs. (Rounding the cubic's steps
  // apart changes none: a scan of every float found no result that differs.)
  EXPECT_GT(differs(false, true), 0);
  EXPECT_GT(differs(false, false), 0);
}

TEST(ExpArray, GuardAcceptsTheVectorFormWhereItExists) {
  // The vector form mirrors glibc's expf; this platform's library is the one
  // it was checked against, so a refusal here means the library changed and
  // the prefill has lost its vector exponential.
  EXPECT_EQ(exp_detail::exp_array_vectorised(),
            exp_detail::exp_array_avx512() != nullptr || exp_detail::exp_array_avx2() != nullptr);
  int32_t n = 0;
  const float* in = exp_detail::exp_check_inputs(&n);
  ASSERT_GT(n, 64);
  bool nan = false, inf = false;
  for (int32_t i = 0; i < n; ++i) {
    nan = nan || std::isnan(in[i]);
    inf = inf || std::isinf(in[i]);
  }
  EXPECT_TRUE(nan && inf);
}

}  // namespace
