// The panel product's micro-kernel for AVX-512, in the lane form (the layout
// is described with LaneKernel): 14 input rows x 32 weight rows, 28
// accumulators; per step two weight loads and fourteen broadcasts feed 28
// multiply-adds, and each weight line serves fourteen rows. Lane l of every
// output is summed in input order from +0 by fused multiply-adds, then
// reduced in the fixed order, so the bits are those of the pool kernels.
//
// It replaced a kernel of the dot-product shape (4 input rows x 6 weight rows,
// one sixteen-lane register per output, weight groups expanded as rows),
// whose 24 multiply-adds a step needed 10 loads and whose every output ended
// in a reduction across its register. Intel Xeon family 6 model 207
// (Sapphire Rapids, 8 threads; 2 MiB L2 per core), full bench_engine runs
// alternating the two, prefill as tok/s (ratio to the compute bound of the
// same run), three runs each: 16 ids 115-131 (0.28-0.32) -> 111-137
// (0.30-0.33), 35 151-175 (0.36-0.44) -> 162-194 (0.42-0.47), 128 181-211
// (0.43-0.54) -> 192-285 (0.53-0.62), 512 182-234 (0.43-0.55) -> 209-291
// (0.58-0.65), 2048 174-220 (0.41-0.55) -> 210-281 (0.58-0.66); the model's
// q8 products alone at 512 rows 175-197 -> 232-337 tok/s. bench_kernels
// --matmat on the same machine puts the AVX2 lane form (6 x 16) at 0.52-0.61
// of this one at 64 to 1024 rows. Zen 4 (AMD EPYC family 25 model 17) runs
// each 512-bit multiply-add as two 256-bit halves, so there the two forms
// have the same peak; this one still led at 256 rows and more, 759-810
// GFLOP/s against 650-772 over the model's three shapes (8 threads, two
// runs), and the two were level at 16 and 64 rows.
//
// The shape, one thread, warm data laid out as here, K = 2048, ratio to the
// core's multiply-add peak in the same run: 14 x 32 0.76, 12 x 32 0.76,
// 6 x 64 0.74, 7 x 64 0.76, 8 x 48 0.74, 28 x 16 and 24 x 16 0.72 (0.59-0.60
// at K = 512, one load per multiply-add); 14 x 32 reads the weights once per
// fourteen rows, the most of them. On this host (a virtual machine whose
// neighbours come and go) single-thread figures move by 10-20 % from minute to
// minute; every comparison above alternated its variants.
//
// Measured and not kept: expanding q8 weights by transposing their bytes as
// words before widening (4 shuffles and 11 shifts per 64 weights instead of
// 20 shuffles and 4 widenings): 0.15 ns per weight either way, one thread;
// software prefetch of the weights 8 or 16 steps ahead inside the kernel: no
// difference beyond the host's noise (products of 512 x 6144 x 2048).
// On Zen 4 (AMD EPYC family 25 model 17), where the q8 expansion takes
// 18-22 % of the prefill of 35 ids: transposing 16 x 16 blocks of bytes
// with two rounds of vpermt2b before widening, 0.12-0.21 ns per weight
// against 0.10-0.14 (one thread, warm, K = 2048 and 6144), the stores of the
// f32 panel alone taking 0.05-0.08; a panel of bytes in lane order, 1 byte a
// weight instead of 4, widened and scaled inside the kernel: the kernel
// alone 91-96 against 109-113 GFLOP/s (12 rows, K = 2048, one thread),
// which costs more at 35 rows than the expansion it saves; asking for each
// row's bytes 4 to 16 steps ahead inside the expansion: its share of the
// prefill unchanged. Also on Zen 4, one thread, TSC cycles per weight (2.6
// GHz), bit-equal panels: gathering each block's 36 bytes as dwords, four
// rows to a register, turned by one in-lane 4 x 4 transpose (the scales
// come out as one vector) and widened by shifts, 0.24-0.32 against
// 0.24-0.34 (K = 2048) and 0.27-0.28 against 0.29-0.30 (K = 6144); and
// expanding the next group inside this kernel's loop (8 rows x 32, a block
// of 16 rows every few steps, into a second panel), per weight with 16, 32
// and 40 input rows 1.03-1.12, 1.75-1.99 and 2.40-2.64 against 1.05-1.12,
// 1.77-1.90 and 2.22-2.32 expanded apart, the kernel alone 0.74-0.81,
// 1.48-1.61 and 1.87-1.96. The expansion's conversions and shuffles share
// the vector pipes with the multiply-adds, which this kernel keeps full, so
// its cost adds to the kernel's wherever it is placed.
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
    // Two steps a turn: one a turn ran at 0.76-0.82 of the core's peak,
    // two at 0.82-0.90 (warm data, K = 2048).
    int32_t s = 0;
    for (; s + 2 <= S; s += 2, xs += 2 * R, ws += 2 * NR) {
      step(xs, ws);
      step(xs + R, ws + NR);
      // The call's share of the next tile's stored weights, a line a turn:
      // asked for all at once between calls, the requests filled the
      // core's queue of misses and stalled it (the request loop took 5.5 %
      // of the prefill of 35 ids). Prefill medians, alternating in one
      // process: 16 ids 80-84 -> 86-93 tok/s, 35 ids 125-128 -> 129-131,
      // 128 ids the same.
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
// store. Whole stores, each running into the lane's next step (written
// later) and only each lane's last step masked, took twice as long: 0.38-0.49
// against 0.19-0.22 ns per input (12 to 14 rows, K = 2048 and 6144, one
// thread, AMD EPYC family 25 model 17).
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
