// Prints the finite floats x with |x| < 88 whose expf, evaluated in double
// precision the way the engine's vector exponential (and glibc's expf) does,
// lies closest to a rounding boundary of the float format: the inputs where
// any other evaluation (other fusions, other coefficients) is most likely to
// round the other way. The engine checks its vector exponential against the
// platform's expf on them before using it.
//   expf_hard_cases [count, default 64]
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels/exp_eval.h"

namespace {

uint64_t bits_of(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
double double_of(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// The double-precision value that gets rounded to the float result.
double unrounded(float x) {
  using namespace exp_eval;
  const double xd = x;
  double kd = std::fma(kInvLn2x32, xd, kShift);
  const uint64_t ki = bits_of(kd);
  kd -= kShift;
  const double r = std::fma(kInvLn2x32, xd, -kd);
  const double s = double_of(kPow2[ki % 32] + (ki << 47));
  const double z = std::fma(kC0, r, kC1);
  double y = std::fma(kC2, r, 1.0);
  y = std::fma(z, r * r, y);
  return y * s;
}

// Distance from y to the nearest midpoint between two floats, relative to y.
double margin(double y) {
  const float f = static_cast<float>(y);
  const double up = 0.5 * (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY)));
  const double down = 0.5 * (static_cast<double>(f) + static_cast<double>(std::nextafter(f, -INFINITY)));
  return std::min(std::fabs(y - up), std::fabs(y - down)) / y;
}

struct Case {
  double margin;
  float x;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 64;
  const int threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<Case>> found(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<Case>& mine = found[t];
      for (uint64_t b = t; b < (1ull << 32); b += threads) {
        const uint32_t u = static_cast<uint32_t>(b);
        if ((u & 0x7fffffffu) >= static_cast<uint32_t>(exp_eval::kLargeBits)) continue;
        float x;
        std::memcpy(&x, &u, 4);
        const double y = unrounded(x);
        if (y == 0 || !std::isfinite(y)) continue;
        mine.push_back({margin(y), x});
        if (mine.size() >= 4 * count) {
          std::nth_element(mine.begin(), mine.begin() + count, mine.end(),
                           [](const Case& a, const Case& c) { return a.margin < c.margin; });
          mine.resize(count);
        }
      }
    });
  for (auto& th : pool) th.join();
  std::vector<Case> all;
  for (auto& v : found) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end(), [](const Case& a, const Case& c) { return a.margin < c.margin; });
  all.resize(std::min(all.size(), count));
  for (size_t i = 0; i < all.size(); ++i)
    std::printf("%a,%s", static_cast<double>(all[i].x), (i + 1) % 4 == 0 ? "\n" : " ");
  std::printf("\n// largest margin kept: %g\n", all.empty() ? 0.0 : all.back().margin);
  return 0;
}
