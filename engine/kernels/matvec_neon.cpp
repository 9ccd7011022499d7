// Matrix-vector kernels and embedding rows for arm64 Advanced SIMD. Each
// four-lane accumulator of the portable orders is one NEON register, so every
// row keeps its scalar order lane for lane; rows run in groups of four, so one
// load of x serves four rows and four fused chains overlap. Guest instruction
// counts under qemu: TUNING.md.
#include "kernels/matvec.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cmath>
#include <cstring>

#include "kernels/half.h"

namespace {

inline float load_f32(const void* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

inline float load_half(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return half_to_float(h);
}

// Four floats of weight data, which may sit at any byte offset.
inline float32x4_t load4(const uint8_t* p) { return vreinterpretq_f32_u8(vld1q_u8(p)); }

// (v0 + v1) + (v2 + v3).
inline float sum_pairwise(float32x4_t v) { return vpadds_f32(vget_low_f32(vpaddq_f32(v, v))); }

// ---- q8 ----

// Byte 4g + j of a sixteen-byte run lands in the top byte of lane j (an index
// of 0xFF reads as zero); a fixed-point conversion with 24 fraction bits then
// gives each signed byte's value exactly.
const uint8_t kByteToLane[4][16] = {
    {0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 3},
    {0xFF, 0xFF, 0xFF, 4, 0xFF, 0xFF, 0xFF, 5, 0xFF, 0xFF, 0xFF, 6, 0xFF, 0xFF, 0xFF, 7},
    {0xFF, 0xFF, 0xFF, 8, 0xFF, 0xFF, 0xFF, 9, 0xFF, 0xFF, 0xFF, 10, 0xFF, 0xFF, 0xFF, 11},
    {0xFF, 0xFF, 0xFF, 12, 0xFF, 0xFF, 0xFF, 13, 0xFF, 0xFF, 0xFF, 14, 0xFF, 0xFF, 0xFF, 15},
};

struct ByteIndex {
  uint8x16_t g[4];
  ByteIndex() {
    for (int i = 0; i < 4; ++i) g[i] = vld1q_u8(kByteToLane[i]);
  }
};

inline float32x4_t bytes_to_f32(uint8x16_t run, uint8x16_t index) {
  return vcvtq_n_f32_s32(vreinterpretq_s32_u8(vqtbl1q_u8(run, index)), 24);
}

// The 32 weights of one block, scale times byte, each product rounded once.
inline void q8_block_weights(const uint8_t* blk, const ByteIndex& ix, float32x4_t w[8]) {
  const float32x4_t scale = vdupq_n_f32(load_f32(blk));
  const uint8x16_t lo = vld1q_u8(blk + 4), hi = vld1q_u8(blk + 20);
  for (int g = 0; g < 4; ++g) {
    w[g] = vmulq_f32(bytes_to_f32(lo, ix.g[g]), scale);
    w[4 + g] = vmulq_f32(bytes_to_f32(hi, ix.g[g]), scale);
  }
}

// R rows, one four-lane accumulator each.
template <int R>
void q8_rows(const uint8_t* row0, int64_t row_bytes, const float* x, int32_t nb, float* y) {
  const ByteIndex ix;
  float32x4_t acc[R];
  for (int t = 0; t < R; ++t) acc[t] = vdupq_n_f32(0.0f);
  for (int32_t b = 0; b < nb; ++b) {
    const float* xb = x + 32 * b;
    float32x4_t xv[8];
    for (int g = 0; g < 8; ++g) xv[g] = vld1q_f32(xb + 4 * g);
    for (int t = 0; t < R; ++t) {
      float32x4_t w[8];
      q8_block_weights(row0 + t * row_bytes + static_cast<int64_t>(b) * Q8_BLOCK_BYTES, ix, w);
      for (int g = 0; g < 8; ++g) acc[t] = vfmaq_f32(acc[t], xv[g], w[g]);
    }
  }
  for (int t = 0; t < R; ++t) y[t] = sum_pairwise(acc[t]);
}

void mv_q8(void* ctx, int32_t start, int32_t end) {
  const VecJob* job = static_cast<const VecJob*>(ctx);
  const int32_t K = job->K;
  if (K < 32) {
    for (int32_t r = start; r < end; ++r) job->y[r] = 0.0f;
    return;
  }
  const int32_t nb = K / 32;
  const int64_t row_bytes = static_cast<int64_t>(nb) * Q8_BLOCK_BYTES;
  const uint8_t* base = static_cast<const uint8_t*>(job->weights);
  int64_t r = start;  // 64 bits: testing a group past an end near INT32_MAX must not wrap
  for (; r + 4 <= end; r += 4) q8_rows<4>(base + r * row_bytes, row_bytes, job->x, nb, job->y + r);
  for (; r < end; ++r) q8_rows<1>(base + r * row_bytes, row_bytes, job->x, nb, job->y + r);
}

// ---- f16 ----

// R rows with K >= 8: accumulators A (inputs 8g..8g+3) and B (8g+4..8g+7) per row.
template <int R>
void f16_rows(const uint8_t* row0, int64_t row_bytes, const float* x, int32_t K, float* y) {
  const int32_t K8 = K / 8 * 8;
  float32x4_t A[R], B[R];
  for (int t = 0; t < R; ++t) A[t] = B[t] = vdupq_n_f32(0.0f);
  for (int32_t c = 0; c < K8; c += 8) {
    const float32x4_t x0 = vld1q_f32(x + c), x1 = vld1q_f32(x + c + 4);
    for (int t = 0; t < R; ++t) {
      const uint16x8_t h = vld1q_u16(reinterpret_cast<const uint16_t*>(row0 + t * row_bytes + 2 * static_cast<int64_t>(c)));
      A[t] = vfmaq_f32(A[t], x0, vcvt_f32_f16(vreinterpret_f16_u16(vget_low_u16(h))));
      B[t] = vfmaq_f32(B[t], x1, vcvt_high_f32_f16(vreinterpretq_f16_u16(h)));
    }
  }
  for (int t = 0; t < R; ++t) {
    const uint8_t* row = row0 + t * row_bytes;
    float s = sum_pairwise(vaddq_f32(A[t], B[t]));
    for (int32_t k = K8; k < K; ++k) s = std::fmaf(x[k], load_half(row + 2 * static_cast<int64_t>(k)), s);
    y[t] = s;
  }
}

void mv_f16(void* ctx, int32_t start, int32_t end) {
  const VecJob* job = static_cast<const VecJob*>(ctx);
  const int32_t K = job->K;
  const int64_t row_bytes = 2 * static_cast<int64_t>(K);
  const uint8_t* base = static_cast<const uint8_t*>(job->weights);
  if (K < 8) {
    for (int32_t r = start; r < end; ++r) {
      float s = 0.0f;
      for (int32_t k = 0; k < K; ++k) s = std::fmaf(job->x[k], load_half(base + r * row_bytes + 2 * k), s);
      job->y[r] = s;
    }
    return;
  }
  int64_t r = start;  // 64 bits: testing a group past an end near INT32_MAX must not wrap
  for (; r + 4 <= end; r += 4) f16_rows<4>(base + r * row_bytes, row_bytes, job->x, K, job->y + r);
  for (; r < end; ++r) f16_rows<1>(base + r * row_bytes, row_bytes, job->x, K, job->y + r);
}

// ---- f32 ----

// Rows with K >= 16 finish from their four accumulators: the lane-wise combination
// depends on whether K is a multiple of 16, then a four-lane step seeded with the
// sum, then single fused steps.
inline float f32_finish(const float32x4_t A[4], const uint8_t* w, const float* x, int32_t K) {
  const int32_t K16 = K / 16 * 16, K4 = K / 4 * 4;
  const float32x4_t v = K == K16 ? vaddq_f32(vaddq_f32(vaddq_f32(A[0], A[1]), A[2]), A[3])
                                 : vaddq_f32(vaddq_f32(A[0], A[1]), vaddq_f32(A[2], A[3]));
  float s = sum_pairwise(v);
  if (K - K16 >= 4) {
    float32x4_t b = vsetq_lane_f32(s, vdupq_n_f32(0.0f), 0);
    for (int32_t c = K16; c + 4 <= K; c += 4) b = vfmaq_f32(b, vld1q_f32(x + c), load4(w + 4 * static_cast<int64_t>(c)));
    s = sum_pairwise(b);
  }
  for (int32_t k = K4; k < K; ++k) s = std::fmaf(x[k], load_f32(w + 4 * static_cast<int64_t>(k)), s);
  return s;
}

template <int R>
void f32_rows(const uint8_t* row0, int64_t row_bytes, const float* x, int32_t K, float* y) {
  float32x4_t A[R][4];
  for (int t = 0; t < R; ++t)
    for (int j = 0; j < 4; ++j) A[t][j] = vdupq_n_f32(0.0f);
  for (int32_t c = 0; c + 16 <= K; c += 16) {
    float32x4_t xv[4];
    for (int j = 0; j < 4; ++j) xv[j] = vld1q_f32(x + c + 4 * j);
    for (int t = 0; t < R; ++t) {
      const uint8_t* w = row0 + t * row_bytes + 4 * static_cast<int64_t>(c);
      for (int j = 0; j < 4; ++j) A[t][j] = vfmaq_f32(A[t][j], xv[j], load4(w + 16 * j));
    }
  }
  for (int t = 0; t < R; ++t) y[t] = f32_finish(A[t], row0 + t * row_bytes, x, K);
}

// 1 <= K <= 15.
float f32_short_row(const uint8_t* row, const float* x, int32_t K) {
  float s;
  if (K <= 3) {
    s = x[0] * load_f32(row);
    for (int32_t k = 1; k < K; ++k) s = std::fmaf(x[k], load_f32(row + 4 * k), s);
    return s;
  }
  float32x4_t v = vmulq_f32(vld1q_f32(x), load4(row));
  for (int32_t c = 4; c + 4 <= K; c += 4) v = vfmaq_f32(v, vld1q_f32(x + c), load4(row + 4 * c));
  s = sum_pairwise(v);
  for (int32_t k = K / 4 * 4; k < K; ++k) s = std::fmaf(x[k], load_f32(row + 4 * k), s);
  return s;
}

void mv_f32(void* ctx, int32_t start, int32_t end) {
  const VecJob* job = static_cast<const VecJob*>(ctx);
  const int32_t K = job->K;
  if (start >= end) return;
  if (K <= 0) {
    std::memset(job->y + start, 0, sizeof(float) * static_cast<size_t>(end - start));
    return;
  }
  const int64_t row_bytes = 4 * static_cast<int64_t>(K);
  const uint8_t* base = static_cast<const uint8_t*>(job->weights);
  if (K < 16) {
    for (int32_t r = start; r < end; ++r) job->y[r] = f32_short_row(base + r * row_bytes, job->x, K);
    return;
  }
  int64_t r = start;  // 64 bits: testing a group past an end near INT32_MAX must not wrap
  for (; r + 4 <= end; r += 4) f32_rows<4>(base + r * row_bytes, row_bytes, job->x, K, job->y + r);
  for (; r < end; ++r) f32_rows<1>(base + r * row_bytes, row_bytes, job->x, K, job->y + r);
}

// ---- embedding rows ----

// Eight halves widened exactly as half_to_float widens them: the vector
// conversion, except that a signalling NaN keeps its bits (the conversion would
// quiet it) so that an embedding row is a plain copy of the stored values.
inline void halves_to_f32(const uint8_t* p, float* dst) {
  const uint16x8_t h = vld1q_u16(reinterpret_cast<const uint16_t*>(p));
  const float32x4_t f[2] = {vcvt_f32_f16(vreinterpret_f16_u16(vget_low_u16(h))),
                            vcvt_high_f32_f16(vreinterpretq_f16_u16(h))};
  const uint32x4_t u[2] = {vmovl_u16(vget_low_u16(h)), vmovl_high_u16(h)};
  for (int i = 0; i < 2; ++i) {
    // exponent all ones, quiet bit clear, some other mantissa bit set
    const uint32x4_t snan = vandq_u32(vceqq_u32(vandq_u32(u[i], vdupq_n_u32(0x7E00u)), vdupq_n_u32(0x7C00u)),
                                      vtstq_u32(u[i], vdupq_n_u32(0x01FFu)));
    const uint32x4_t exact = vorrq_u32(vorrq_u32(vshlq_n_u32(vandq_u32(u[i], vdupq_n_u32(0x8000u)), 16),
                                                 vdupq_n_u32(0x7F800000u)),
                                       vshlq_n_u32(vandq_u32(u[i], vdupq_n_u32(0x03FFu)), 13));
    vst1q_f32(dst + 4 * i, vbslq_f32(snan, vreinterpretq_f32_u32(exact), f[i]));
  }
}

void embed_row_neon_impl(const TensorEntry* E, int64_t row, float* dst, int32_t dim) {
  if (E->data_q8) {
    if (dim < 32) return;
    const ByteIndex ix;
    const int32_t nb = dim / 32;
    const uint8_t* blk = E->data_q8 + row * nb * Q8_BLOCK_BYTES;
    for (int32_t b = 0; b < nb; ++b, blk += Q8_BLOCK_BYTES) {
      float32x4_t w[8];
      q8_block_weights(blk, ix, w);
      for (int g = 0; g < 8; ++g) vst1q_f32(dst + 32 * b + 4 * g, w[g]);
    }
  } else if (E->data_f16) {
    const uint8_t* h = reinterpret_cast<const uint8_t*>(E->data_f16) + 2 * row * dim;
    int32_t i = 0;
    for (; i + 8 <= dim; i += 8) halves_to_f32(h + 2 * static_cast<int64_t>(i), dst + i);
    for (; i < dim; ++i) dst[i] = load_half(h + 2 * static_cast<int64_t>(i));
  } else if (dim > 0) {
    std::memcpy(dst, reinterpret_cast<const uint8_t*>(E->data_f32) + row * dim * 4,
                sizeof(float) * static_cast<size_t>(dim));
  }
}

const detail::MvKernels kNeon = {mv_q8, mv_f16, mv_f32};

}  // namespace

namespace detail {
const MvKernels* mv_kernels_neon() { return &kNeon; }
EmbedFn embed_row_neon() { return embed_row_neon_impl; }
}  // namespace detail

#else

namespace detail {
const MvKernels* mv_kernels_neon() { return nullptr; }
EmbedFn embed_row_neon() { return nullptr; }
}  // namespace detail

#endif
