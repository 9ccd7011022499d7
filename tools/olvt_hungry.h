// Weights files that ask the engine for far more memory than running them
// needs: many linear-attention layers and no tensors, records that nothing
// looks up laid over one region, and a head size that only a full-attention
// layer would use in a model that has none. Each is small on disk; a sound
// engine runs it in a few megabytes or ends with its own report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "olvt_model.h"

namespace olvt {

enum class Hungry {
  LinearLayersWithoutTensors,  // 256 linear layers of 16 heads of 256 x 256, no records
  UnalignedF32Records,         // 64 f32 records over one 16 MiB region at an odd offset
  SmallF16Records,             // 512 f16 records of just under 1 MiB over one region
  WideHeads,                   // no full-attention layer, head size 2^21, whole head rotated
  WiderHeads,                  // the same with head size 2^30
};

constexpr Hungry HUNGRY_CASES[] = {Hungry::LinearLayersWithoutTensors, Hungry::UnalignedF32Records,
                                   Hungry::SmallF16Records, Hungry::WideHeads, Hungry::WiderHeads};

inline const char* hungry_name(Hungry h) {
  switch (h) {
    case Hungry::LinearLayersWithoutTensors: return "linear_layers_without_tensors";
    case Hungry::UnalignedF32Records: return "unaligned_f32_records";
    case Hungry::SmallF16Records: return "small_f16_records";
    case Hungry::WideHeads: return "wide_heads";
    case Hungry::WiderHeads: return "wider_heads";
  }
  return "?";
}

// One linear-attention layer with a q8 embedding, so a large vocabulary
// stays a few megabytes.
inline ModelSpec hungry_base(uint32_t vocab) {
  ModelSpec spec;
  spec.cfg.vocab_size = vocab;
  spec.cfg.hidden_size = 32;
  spec.cfg.n_layers = 1;
  spec.cfg.attn_layer_mask = 0;
  spec.embedding = DType::Q8;
  spec.seed = 29;
  return spec;
}

// `count` records named unused.<i> of `dtype`, each `nbytes` long, all at
// the same place: `shift` bytes into a region that a trailing q8 record (which
// nothing looks up either) holds in the file.
inline void add_overlaid_records(Writer& w, uint8_t dtype, int count, uint64_t nbytes, uint64_t shift) {
  std::vector<Tensor>& ts = w.tensors();
  const size_t first = ts.size();
  for (int i = 0; i < count; ++i) ts.push_back(Tensor{"unused." + std::to_string(i), dtype, {}, {}, {}, nbytes});
  ts.push_back(Tensor{"region", static_cast<uint8_t>(DType::Q8), {}, std::vector<uint8_t>(nbytes + shift, 0x3C), {}, {}});
  uint64_t region = w.table_end();
  for (size_t i = 0; i + 1 < ts.size(); ++i) region += ts[i].data.size();
  for (size_t i = first; i + 1 < ts.size(); ++i) ts[i].offset = region + shift;
}

inline Writer make_hungry(Hungry h, uint32_t vocab) {
  switch (h) {
    case Hungry::LinearLayersWithoutTensors: {
      Config c;
      c.vocab_size = vocab;
      c.n_layers = 256;
      c.attn_layer_mask = 0;
      c.lin_k_heads = c.lin_v_heads = 16;
      c.lin_k_dim = c.lin_v_dim = 256;
      return Writer(c);
    }
    case Hungry::UnalignedF32Records: {
      Writer w = make_model(hungry_base(vocab));
      add_overlaid_records(w, static_cast<uint8_t>(DType::F32), 64, 16ull << 20, 1);
      return w;
    }
    case Hungry::SmallF16Records: {
      Writer w = make_model(hungry_base(vocab));
      add_overlaid_records(w, static_cast<uint8_t>(DType::F16), 512, (1ull << 20) - 2, 0);
      return w;
    }
    case Hungry::WideHeads:
    case Hungry::WiderHeads: {
      ModelSpec spec = hungry_base(vocab);
      spec.cfg.head_dim = h == Hungry::WideHeads ? 1u << 21 : 1u << 30;
      spec.cfg.rotary_fraction = 1.0f;
      return make_model(spec);
    }
  }
  return Writer();
}

}  // namespace olvt
