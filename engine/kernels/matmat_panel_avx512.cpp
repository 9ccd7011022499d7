// The panel product's micro-kernel for AVX-512, in the lane form (the layout
// is described with LaneKernel): 14 input rows x 32 weight rows, 28
// accumulators; per step two weight loads and fourteen broadcasts feed 28
// multiply-adds, and each weight line serves fourteen rows. Lane l of every
// output is summed in input order from +0 by fused multiply-adds, then
// reduced in the fixed order, so the bits are those of the pool kernels.
//
// The lane form rather than the dot-product shape of the pool kernels (one
// sixteen-lane register per output): there every output ends in a reduction
// across its register and a step needs far more loads per multiply-add. The
// shape: 14 x 32 holds 28 accumulators in the 32 registers and reads each
// weight line once per fourteen rows, the most of the shapes near the core's
// peak. The q8 expansion stays a pass of its own before the kernel:
// its conversions and shuffles share the vector pipes with the multiply-adds,
// which this kernel keeps full, so its cost adds to the kernel's wherever it
// is placed. What was measured, including the shapes and expansions not
// kept: TUNING.md.
// 14 x 32: 0.76 of one core's multiply-add peak at K = 2048, as good as any shape tried (Sapphire Rapids).
#include "kernels/matmat_panel.h"

#if defined(__x86_64__)

#include <cstring>

#include "kernels/avx512_intrinsics.h"
#include "kernels/matmat.h"

#define OLVU_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma,f16c")))

namespace {

constexpr int32_t MR = 14, NV = 2, NR = 16 * NV;

// Floats from one lane's run of a packed group to the next: S steps and one
// of padding.
constexpr int64_t lane_run(int32_t S) { return static_cast<int64_t>(S + 1) * NR; }

// The lanes are summed in order, so that the packed inputs and weights are
// read as one stream per call, and the fixed reduction is built as they
// finish: with lane l = 4a + q, T_q = L_q + L_(4+q), U_q = L_(8+q), then
// V_q = T_q + (U_q + L_(12+q)), kept in T_q.
template <int R>
OLVU_AVX512 void lane_rows(const float* xp, const float* wp, int32_t n, int32_t K, const float* const* x, float* y,
                           int64_t ldy, detail::FetchSpan fetch) {
  const int32_t S = K / 16, K16 = 16 * S, tail = K - K16;
  alignas(64) float T[4][R][NR], U[4][R][NR];
  const float* xs = xp;
  for (int l = 0; l < 16; ++l) {
    const int a = l / 4, q = l % 4;
    __m512 acc[R][NV];
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
    const float* ws = wp + l * lane_run(S);
    auto step = [&](const float* xs, const float* ws) OLVU_AVX512 {
      __m512 w[NV];
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) w[v] = _mm512_load_ps(ws + 16 * v);
#pragma GCC unroll 16
      for (int i = 0; i < R; ++i) {
        const __m512 xb = _mm512_set1_ps(xs[i]);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(xb, w[v], acc[i][v]);
      }
    };
    // Two steps a turn: 0.82-0.90 of the core's peak against 0.76-0.82 with one (Sapphire Rapids).
    int32_t s = 0;
    for (; s + 2 <= S; s += 2, xs += 2 * R, ws += 2 * NR) {
      step(xs, ws);
      step(xs + R, ws + NR);
      // The call's share of the next tile's stored weights, a line a turn:
      // asked for all at once between calls, the requests filled the core's
      // queue of misses and stalled it.
      if (fetch.at < fetch.end) {
        __builtin_prefetch(reinterpret_cast<const void*>(fetch.at), 0, 2);
        fetch.at += 64;
      }
    }
    if (s < S) {
      step(xs, ws);
      xs += R;
    }
#pragma GCC unroll 16
    for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        float* t = T[q][i] + 16 * v;
        float* u = U[q][i] + 16 * v;
        switch (a) {
          case 0: _mm512_store_ps(t, acc[i][v]); break;
          case 1: _mm512_store_ps(t, _mm512_add_ps(_mm512_load_ps(t), acc[i][v])); break;
          case 2: _mm512_store_ps(u, acc[i][v]); break;
          default:
            _mm512_store_ps(t, _mm512_add_ps(_mm512_load_ps(t), _mm512_add_ps(_mm512_load_ps(u), acc[i][v])));
        }
      }
  }
  detail::fetch_lines(fetch);
  // Then (V_0 + V_1) + (V_2 + V_3), with V_q in T_q.
  for (int i = 0; i < R; ++i) {
    alignas(64) float out[NR];
    for (int h = 0; h < NR; h += 16) {
      const __m512 v = _mm512_add_ps(_mm512_add_ps(_mm512_load_ps(T[0][i] + h), _mm512_load_ps(T[1][i] + h)),
                                     _mm512_add_ps(_mm512_load_ps(T[2][i] + h), _mm512_load_ps(T[3][i] + h)));
      if (n == NR && !tail)
        _mm512_storeu_ps(y + i * ldy + h, v);
      else
        _mm512_store_ps(out + h, v);
    }
    if (n == NR && !tail) continue;
    for (int32_t j = 0; j < n; ++j)
      y[i * ldy + j] = tail ? detail::panel_finish(out[j], x[i] + K16, wp + 16 * lane_run(S) + j * 16, tail) : out[j];
  }
}

template <int R = 1>
OLVU_AVX512 void lane_block_from(const float* xp, int32_t m, const float* wp, int32_t n, int32_t K,
                                 const float* const* x, float* y, int64_t ldy, detail::FetchSpan fetch) {
  if constexpr (R < MR) {
    if (m > R) return lane_block_from<R + 1>(xp, m, wp, n, K, x, y, ldy, fetch);
  }
  lane_rows<R>(xp, wp, n, K, x, y, ldy, fetch);
}

OLVU_AVX512 void lane_block(const float* xp, int32_t m, const float* wp, int32_t n, int32_t K, const float* const* x,
                            float* y, int64_t ldy, detail::FetchSpan fetch) {
  lane_block_from(xp, m, wp, n, K, x, y, ldy, fetch);
}

// The 16 x 16 block r[0..16) (rows) turned into its columns, in place.
OLVU_AVX512 inline void transpose16(__m512* r) {
  __m512 t[16], u[16];
  for (int g = 0; g < 16; g += 4) {
    t[g + 0] = _mm512_unpacklo_ps(r[g + 0], r[g + 1]);
    t[g + 1] = _mm512_unpackhi_ps(r[g + 0], r[g + 1]);
    t[g + 2] = _mm512_unpacklo_ps(r[g + 2], r[g + 3]);
    t[g + 3] = _mm512_unpackhi_ps(r[g + 2], r[g + 3]);
    u[g + 0] = _mm512_shuffle_ps(t[g + 0], t[g + 2], 0x44);
    u[g + 1] = _mm512_shuffle_ps(t[g + 0], t[g + 2], 0xEE);
    u[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    u[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
  }
  // u[4g + c], quarter k: column 4k + c of rows 4g .. 4g + 3.
  for (int c = 0; c < 4; ++c) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88), w0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
    const __m512 v1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88),
                 w1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    r[c] = _mm512_shuffle_f32x4(v0, v1, 0x88);
    r[4 + c] = _mm512_shuffle_f32x4(w0, w1, 0x88);
    r[8 + c] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
    r[12 + c] = _mm512_shuffle_f32x4(w0, w1, 0xDD);
  }
}

// The m rows of a block, sixteen inputs at a time, turned into the sixteen
// lanes' runs by one 16 x 16 transpose; each lane's m values are one masked
// store, so no store runs into a lane's next step.
// Whole stores running into the next step took twice as long: 0.38-0.49 against 0.19-0.22 ns an input (Zen 4).
OLVU_AVX512 void pack_inputs(const float* X, int32_t m, int32_t K, float* xp) {
  const int32_t S = K / 16;
  const __mmask16 keep = static_cast<__mmask16>((1u << m) - 1);
  for (int32_t s = 0; s < S; ++s) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i)
      r[i] = i < m ? _mm512_loadu_ps(X + static_cast<int64_t>(i) * K + 16 * s) : _mm512_setzero_ps();
    transpose16(r);
    for (int q = 0; q < 16; ++q) _mm512_mask_storeu_ps(xp + (static_cast<int64_t>(q) * S + s) * m, keep, r[q]);
  }
}

// Row j's inputs c .. c + 15 of a group, for each storage.
struct LoadQ8 {
  const uint8_t* base;
  int64_t row_bytes;
  OLVU_AVX512 __m512 operator()(int32_t j, int32_t c) const {
    const uint8_t* blk = base + j * row_bytes + c / 32 * Q8_BLOCK_BYTES;
    float scale;
    std::memcpy(&scale, blk, 4);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 4 + c % 32));
    return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(bytes)), _mm512_set1_ps(scale));
  }
};
struct LoadF16 {
  const uint16_t* base;
  int64_t K;
  OLVU_AVX512 __m512 operator()(int32_t j, int32_t c) const {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + j * K + c)));
  }
};
struct LoadF32 {
  const float* base;
  int64_t K;
  OLVU_AVX512 __m512 operator()(int32_t j, int32_t c) const { return _mm512_loadu_ps(base + j * K + c); }
};

// The first `steps` steps of a group's rows [0, rows) into the lane-major
// group wp of S steps, row j's inputs c .. c + 15 from load(j, c), rows past
// `rows` as zeros, sixteen rows at a time; each 16 x 16 block is turned into
// lanes in registers and each step writes one line of every lane's run.
template <class Load>
OLVU_AVX512 inline void transpose_steps(const Load& load, int32_t rows, int32_t steps, int32_t S, float* wp) {
  const int64_t lane = lane_run(S);
  for (int jh = 0; jh < NR; jh += 16)
    for (int32_t s = 0; s < steps; ++s) {
      __m512 r[16];
      for (int q = 0; q < 16; ++q) r[q] = jh + q < rows ? load(jh + q, 16 * s) : _mm512_setzero_ps();
      transpose16(r);
      for (int q = 0; q < 16; ++q) _mm512_store_ps(wp + q * lane + static_cast<int64_t>(s) * NR + jh, r[q]);
    }
}

OLVU_AVX512 void pack_weights(const TensorEntry* W, int64_t o0, int32_t rows, int32_t K, float* wp) {
  const int32_t S = K / 16;
  if (W->data_q8) {
    const int64_t row_bytes = static_cast<int64_t>(K / 32) * Q8_BLOCK_BYTES;
    transpose_steps(LoadQ8{W->data_q8 + o0 * row_bytes, row_bytes}, rows, K / 32 * 2, S, wp);
  } else if (W->data_f16) {
    transpose_steps(LoadF16{W->data_f16 + o0 * K, K}, rows, S, S, wp);
  } else {
    transpose_steps(LoadF32{W->data_f32 + o0 * K, K}, rows, S, S, wp);
  }
  detail::finish_lane_group(W, o0, rows, K, NR, wp);
}

const detail::LaneKernel kLanes = {pack_inputs, pack_weights, lane_block};
const detail::PanelKernel kAvx512 = {MR, NR, NR, nullptr, &kLanes};

}  // namespace

namespace detail {
const PanelKernel* panel_kernel_avx512() { return &kAvx512; }
}  // namespace detail

#else

namespace detail {
const PanelKernel* panel_kernel_avx512() { return nullptr; }
}  // namespace detail

#endif
