// The fixed-order helpers: every vector form gives the scalar forms' bits for
// every length around the lane and block sizes, the dispatch runs the vector
// form the processor has, and the scalar forms sum in the documented order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/vec_ops.h"

namespace {

using namespace vec_detail;

// Draws n floats uniformly from [-a, a) with the caller's generator, so the inputs of a whole test
// depend on the order of its calls.
std::vector<float> random_vec(std::mt19937& g, size_t n, float a = 2.0f) {
  std::uniform_real_distribution<float> u(-a, a);
  std::vector<float> v(n);
  for (float& x : v) x = u(g);
  return v;
}

// Compares bit patterns, not values, so 0.0 and -0.0 differ and equal NaNs match; the empty check
// keeps memcmp away from the data pointers of empty vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// Lengths cover zero and sit one below, at and one above the sizes 4, 8, 16, 32, 64 and 128, so
// every body and tail split of the vector loops is reached.
const int32_t kLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 128, 129, 256, 300};

// One instruction set's forms of every helper.
struct Forms {
  Isa isa;
  // Each field takes the scalar helper's exact pointer type, so a vector form whose signature
  // drifts fails to compile here.
  decltype(&vdot_scalar) dot;
  decltype(&vdot_rows_scalar) dot_rows;
  decltype(&vweighted_rows_scalar) weighted_rows;
  decltype(&vdot_rows_multi_scalar) dot_rows_multi;
  decltype(&vweighted_rows_multi_scalar) weighted_rows_multi;
  decltype(&vnorm_scale_scalar) norm_scale;
  decltype(&vdelta_decay_read_scalar) decay_read;
  decltype(&vdelta_update_read_scalar) update_read;
  decltype(&vdelta_update_read_next_scalar) update_read_next;
};

// The initializers follow the field order of Forms, and every other set is checked against this
// one.
const Forms kScalar = {Isa::Scalar,           vdot_scalar,          vdot_rows_scalar,
                       vweighted_rows_scalar, vdot_rows_multi_scalar, vweighted_rows_multi_scalar,
                       vnorm_scale_scalar,    vdelta_decay_read_scalar, vdelta_update_read_scalar,
                       vdelta_update_read_next_scalar};

// The vector forms this processor can run, the one the dispatch runs first.
std::vector<Forms> vector_forms() {
  // The order matters: the dispatch test compares the first entry with vec_isa(), so the widest
  // set present is pushed first.
  std::vector<Forms> out;
#if defined(__x86_64__)
  // AVX-512 as the dispatch runs it: the helpers without such a form run AVX2.
  if (have_avx512())
    out.push_back({Isa::Avx512, vdot_avx2, vdot_rows_avx2, vweighted_rows_avx2, vdot_rows_multi_avx512,
                   vweighted_rows_multi_avx512, vnorm_scale_avx2, vdelta_decay_read_avx2,
                   vdelta_update_read_avx2, vdelta_update_read_next_avx512});
  // A processor with AVX-512 also gets an AVX2 entry here, so both sets are checked on it.
  if (have_avx2())
    out.push_back({Isa::Avx2, vdot_avx2, vdot_rows_avx2, vweighted_rows_avx2, vdot_rows_multi_avx2,
                   vweighted_rows_multi_avx2, vnorm_scale_avx2, vdelta_decay_read_avx2,
                   vdelta_update_read_avx2, vdelta_update_read_next_avx2});
#elif defined(__aarch64__)
  // On aarch64 the Neon set is added without a feature check; other targets return an empty list.
  out.push_back({Isa::Neon, vdot_neon, vdot_rows_neon, vweighted_rows_neon, vdot_rows_multi_neon,
                 vweighted_rows_multi_neon, vnorm_scale_neon, vdelta_decay_read_neon,
                 vdelta_update_read_neon, vdelta_update_read_next_neon});
#endif
  return out;
}

TEST(VecOps, DotSumsLanesThenTailInOrder) {
  // Lane l of the 8-lane body takes elements l and 8 + l; the tail is fused in order.
  std::vector<float> a(19), b(19, 1.0f);
  // Elements of differing magnitudes make the result depend on the order of additions, so any
  // other order would round differently.
  for (int i = 0; i < 19; ++i) a[i] = std::ldexp(1.0f, i % 5) + static_cast<float>(i) * 0.1f;
  float l[8];
  // With b all ones each product is exact: lane l fuses a[l] into zero, then a[8 + l].
  for (int i = 0; i < 8; ++i) l[i] = std::fmaf(a[8 + i], 1.0f, std::fmaf(a[i], 1.0f, 0.0f));
  // The eight lanes are reduced as a fixed tree, pairing l with l + 4 and then the even and odd
  // lanes.
  float s = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
  // 19 = 2 * 8 + 3: the three tail elements 16, 17 and 18 are fused one by one after the lane
  // reduction.
  for (int k = 16; k < 19; ++k) s = std::fmaf(a[k], b[k], s);
  // Exact equality is intended; any change to the summation order of vdot_scalar breaks this line.
  EXPECT_EQ(vdot_scalar(a.data(), b.data(), 19), s);
  EXPECT_EQ(vdot_scalar(a.data(), b.data(), 0), 0.0f);
}

TEST(VecOps, TheDispatchRunsTheVectorFormOfTheProcessor) {
  const auto forms = vector_forms();
  // With no vector set available the dispatch must fall back to the scalar form.
  EXPECT_EQ(vec_isa(), forms.empty() ? Isa::Scalar : forms.front().isa);
#if defined(__aarch64__)
  EXPECT_EQ(vec_isa(), Isa::Neon);
#endif
}

TEST(VecOps, VectorFormsGiveTheScalarBits) {
  const auto forms = vector_forms();
  if (forms.empty()) GTEST_SKIP() << "no vector form on this processor";
  for (const Forms& f : forms) {
    SCOPED_TRACE(isa_name(f.isa));
    // The generator is reseeded for each set, so every set sees the same inputs.
    std::mt19937 g(3);
    for (int32_t d : kLengths) {
      // Vectors hold d + 1 floats while the helpers are given length d.
      const auto a = random_vec(g, d + 1), b = random_vec(g, d + 1);
      float x = kScalar.dot(a.data(), b.data(), d), y = f.dot(a.data(), b.data(), d);
      ASSERT_EQ(std::memcmp(&x, &y, 4), 0) << "dot " << d;

      for (int32_t n_rows : {1, 3, 4, 5, 9, 130}) {
        // A stride three floats longer than a row keeps the rows apart and off the lane alignment.
        const int64_t stride = d + 3;
        const auto rows = random_vec(g, n_rows * stride + 1);
        std::vector<float> o1(n_rows), o2(n_rows);
        kScalar.dot_rows(a.data(), rows.data(), stride, n_rows, d, 0.0625f, o1.data());
        f.dot_rows(a.data(), rows.data(), stride, n_rows, d, 0.0625f, o2.data());
        ASSERT_TRUE(same_bits(o1, o2)) << "dot_rows " << d << " x " << n_rows;

        // Several queries at once give each query's single-query bits.
        for (int32_t nq : {1, 3, 4, 6}) {
          // single and wsingle hold the scalar single-query reference; multi and wmulti are the
          // outputs of the form under test.
          std::vector<std::vector<float>> qs, ws, single(nq), multi(nq), wsingle(nq), wmulti(nq);
          std::vector<const float*> qp, wp;
          std::vector<float*> mp, wmp;
          for (int32_t i = 0; i < nq; ++i) {
            qs.push_back(random_vec(g, d + 1));
            ws.push_back(random_vec(g, n_rows));
            single[i].resize(n_rows);
            // Prefilled with 9.0, so an output the multi form never writes fails the comparison.
            multi[i].assign(n_rows, 9.0f);
            wsingle[i].resize(d);
            wmulti[i].assign(d, 9.0f);
            // The reference is the scalar single-query form, so each multi form is checked against
            // scalar bits, not against its own single-query form.
            kScalar.dot_rows(qs[i].data(), rows.data(), stride, n_rows, d, 0.125f, single[i].data());
            kScalar.weighted_rows(ws[i].data(), rows.data(), stride, n_rows, d, wsingle[i].data());
          }
          for (int32_t i = 0; i < nq; ++i) {
            qp.push_back(qs[i].data());
            wp.push_back(ws[i].data());
            mp.push_back(multi[i].data());
            wmp.push_back(wmulti[i].data());
          }
          // The multi forms take arrays of per-query pointers, built above in query order.
          f.dot_rows_multi(qp.data(), nq, rows.data(), stride, n_rows, d, 0.125f, mp.data());
          f.weighted_rows_multi(wp.data(), nq, rows.data(), stride, n_rows, d, wmp.data());
          for (int32_t i = 0; i < nq; ++i) {
            ASSERT_TRUE(same_bits(single[i], multi[i])) << "dot_rows_multi " << d << " nq " << nq;
            ASSERT_TRUE(same_bits(wsingle[i], wmulti[i])) << "weighted_multi " << d << " nq " << nq;
          }
        }

        const auto w = random_vec(g, n_rows);
        // p2 is prefilled with 7.0 so unwritten columns are caught.
        std::vector<float> p1(d), p2(d, 7.0f);
        kScalar.weighted_rows(w.data(), rows.data(), stride, n_rows, d, p1.data());
        f.weighted_rows(w.data(), rows.data(), stride, n_rows, d, p2.data());
        ASSERT_TRUE(same_bits(p1, p2)) << "weighted_rows " << d << " x " << n_rows;
      }

      // Norm weights are tensor data at any byte offset.
      std::vector<float> wbuf(d + 1);
      const auto w = random_vec(g, d);
      // One byte past the buffer start the weights are misaligned for float; d floats from there
      // still fit in the (d + 1) * 4 bytes.
      float* wp = reinterpret_cast<float*>(reinterpret_cast<char*>(wbuf.data()) + 1);
      if (d > 0) std::memcpy(wp, w.data(), sizeof(float) * d);
      std::vector<float> y1(d), y2(d);
      // The scalar and vector forms get the same misaligned pointer.
      kScalar.norm_scale(a.data(), wp, 0.37f, y1.data(), d);
      f.norm_scale(a.data(), wp, 0.37f, y2.data(), d);
      ASSERT_TRUE(same_bits(y1, y2)) << "norm_scale " << d;

      for (int32_t rows : {1, 5, 16}) {
        // The state has rows × d floats; S2 is a copy, so both forms start from the same state.
        auto S1 = random_vec(g, static_cast<size_t>(rows) * d);
        auto S2 = S1;
        const auto k = random_vec(g, rows), q = random_vec(g, rows), delta = random_vec(g, d);
        std::vector<float> acc1(d), acc2(d), o1(d), o2(d);
        // decay_read changes the state in place, so both the state and the accumulator are
        // compared.
        kScalar.decay_read(S1.data(), rows, d, 0.93f, k.data(), acc1.data());
        f.decay_read(S2.data(), rows, d, 0.93f, k.data(), acc2.data());
        ASSERT_TRUE(same_bits(S1, S2) && same_bits(acc1, acc2)) << "decay " << rows << "x" << d;
        // The update starts from the decayed states, so a difference in the decay would also show
        // here.
        kScalar.update_read(S1.data(), rows, d, k.data(), delta.data(), q.data(), o1.data());
        f.update_read(S2.data(), rows, d, k.data(), delta.data(), q.data(), o2.data());
        ASSERT_TRUE(same_bits(S1, S2) && same_bits(o1, o2)) << "update " << rows << "x" << d;

        // The one-pass step gives the bits of the update and the next decay
        // done in turn, in every form.
        const auto k2 = random_vec(g, rows), q2 = random_vec(g, rows), kn = random_vec(g, rows);
        const auto delta2 = random_vec(g, d);
        // S3 copies the state after the update; the two separate scalar calls on it are the
        // reference for the one-pass step.
        auto S3 = S1;
        // an1 and an2 are prefilled with 5.0, which catches a one-pass form that leaves the next
        // accumulator unwritten.
        std::vector<float> o3(d), an3(d), an1(d, 5.0f), an2(d, 5.0f);
        kScalar.update_read(S3.data(), rows, d, k2.data(), delta2.data(), q2.data(), o3.data());
        kScalar.decay_read(S3.data(), rows, d, 0.81f, kn.data(), an3.data());
        // S1 and S2 are still equal here, as checked after the update above, so both one-pass
        // calls start from the state that S3 copied.
        kScalar.update_read_next(S1.data(), rows, d, k2.data(), delta2.data(), q2.data(), o1.data(), 0.81f,
                                 kn.data(), an1.data());
        f.update_read_next(S2.data(), rows, d, k2.data(), delta2.data(), q2.data(), o2.data(), 0.81f, kn.data(),
                           an2.data());
        // Both one-pass results are compared with the two-step reference, not with each other.
        ASSERT_TRUE(same_bits(S3, S1) && same_bits(o3, o1) && same_bits(an3, an1)) << "next " << rows << "x" << d;
        ASSERT_TRUE(same_bits(S3, S2) && same_bits(o3, o2) && same_bits(an3, an2)) << "next " << rows << "x" << d;
      }
    }
  }
}

// The AVX-512 forms block queries by four, the dot's rows by eight then
// four, the weighted sums' rows by 64 and the columns of both column-wise
// helpers by 64 then 16 with a masked last register: every edge of those
// blocks, with guard floats after each output to catch a store past its end.
TEST(VecOps, Avx512FormsGiveTheScalarBitsAtEveryBlockEdge) {
#if defined(__x86_64__)
  if (!have_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  // The guard is a value no helper writes past an output's end; any change to it marks a store
  // beyond n.
  constexpr float kGuard = 1234.5f;
  // Seventeen guard floats cover a full 16-float register written past the end, plus one more.
  constexpr int32_t kPad = 17;
  // True only when every float from n to the end still holds the guard.
  const auto intact = [&](const std::vector<float>& v, size_t n) {
    for (size_t i = n; i < v.size(); ++i)
      if (v[i] != kGuard) return false;
    return true;
  };
  const auto prefix = [](const std::vector<float>& v, size_t n) {
    return std::vector<float>(v.begin(), v.begin() + n);
  };
  std::mt19937 g(11);
  // Column counts sit on both sides of 8, 16 and 64, and mix full and masked last registers.
  const int32_t cols[] = {1, 7, 8, 9, 15, 16, 17, 31, 33, 48, 63, 64, 65, 100, 129, 256, 300};
  for (int32_t d : cols) {
    // Row counts sit on both sides of the blocks of four, eight and 64.
    for (int32_t n_rows : {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 63, 64, 65, 129}) {
      const int64_t stride = d + 5;
      // The buffer ends exactly at the last row, with no slack floats after it.
      const auto rows = random_vec(g, n_rows * stride);
      // Query counts below, at and above four reach both the full blocks and the leftovers.
      for (int32_t nq : {1, 2, 3, 4, 5, 7, 8}) {
        std::vector<std::vector<float>> qs, ws, dot1(nq), dot2(nq), wsum1(nq), wsum2(nq);
        std::vector<const float*> qp, wp;
        std::vector<float*> d1, d2, w1, w2;
        for (int32_t i = 0; i < nq; ++i) {
          qs.push_back(random_vec(g, d));
          ws.push_back(random_vec(g, n_rows));
          dot1[i].assign(n_rows, 0.0f);
          // The output under test is n_rows + kPad long and starts as guards; its first n_rows
          // floats are compared with dot1.
          dot2[i].assign(n_rows + kPad, kGuard);
          wsum1[i].assign(d, 0.0f);
          wsum2[i].assign(d + kPad, kGuard);
        }
        for (int32_t i = 0; i < nq; ++i) {
          qp.push_back(qs[i].data());
          wp.push_back(ws[i].data());
          d1.push_back(dot1[i].data());
          d2.push_back(dot2[i].data());
          w1.push_back(wsum1[i].data());
          w2.push_back(wsum2[i].data());
        }
        // The scalar multi form is the reference, and the AVX-512 form is called directly instead
        // of through the dispatch.
        vdot_rows_multi_scalar(qp.data(), nq, rows.data(), stride, n_rows, d, 0.125f, d1.data());
        vdot_rows_multi_avx512(qp.data(), nq, rows.data(), stride, n_rows, d, 0.125f, d2.data());
        vweighted_rows_multi_scalar(wp.data(), nq, rows.data(), stride, n_rows, d, w1.data());
        vweighted_rows_multi_avx512(wp.data(), nq, rows.data(), stride, n_rows, d, w2.data());
        for (int32_t i = 0; i < nq; ++i) {
          ASSERT_TRUE(same_bits(dot1[i], prefix(dot2[i], n_rows)) && intact(dot2[i], n_rows))
              << "dot_rows_multi d " << d << " rows " << n_rows << " nq " << nq << " query " << i;
          ASSERT_TRUE(same_bits(wsum1[i], prefix(wsum2[i], d)) && intact(wsum2[i], d))
              << "weighted_rows_multi d " << d << " rows " << n_rows << " nq " << nq << " vector " << i;
        }
      }
    }

    // The delta step over a state of rows x d, from one state, with guards
    // after the state and both outputs.
    for (int32_t rows : {1, 3, 16, 128}) {
      // n floats of state; S2 gets kPad guards after them, so a store past the state is caught.
      const size_t n = static_cast<size_t>(rows) * d;
      auto S1 = random_vec(g, n);
      auto S2 = S1;
      S2.resize(n + kPad, kGuard);
      const auto k = random_vec(g, rows), q = random_vec(g, rows), kn = random_vec(g, rows);
      const auto delta = random_vec(g, d);
      std::vector<float> o1(d), a1(d), o2(d + kPad, kGuard), a2(d + kPad, kGuard);
      vdelta_update_read_next_scalar(S1.data(), rows, d, k.data(), delta.data(), q.data(), o1.data(), 0.81f,
                                     kn.data(), a1.data());
      vdelta_update_read_next_avx512(S2.data(), rows, d, k.data(), delta.data(), q.data(), o2.data(), 0.81f,
                                     kn.data(), a2.data());
      // The state, the output and the next accumulator each need equal bits in their prefix and
      // untouched guards after it.
      ASSERT_TRUE(same_bits(S1, prefix(S2, n)) && intact(S2, n)) << "state " << rows << "x" << d;
      ASSERT_TRUE(same_bits(o1, prefix(o2, d)) && intact(o2, d)) << "o " << rows << "x" << d;
      ASSERT_TRUE(same_bits(a1, prefix(a2, d)) && intact(a2, d)) << "acc_next " << rows << "x" << d;
    }
  }
#else
  // On other targets the test is reported as skipped, not as passed.
  GTEST_SKIP() << "AVX-512 forms exist on x86 only";
#endif
}

}  // namespace
