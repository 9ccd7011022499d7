// Engine state: which buffers each layer kind gets and how large, that a
// layer's buffers cost no memory before the layer runs, what the reset clears
// and what it leaves, and sizes too large to exist.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "olvt_model.h"
#include "runtime/state.h"

namespace {

ModelConfig mixed_config() {
  ModelConfig c{};
  c.vocab_size = 100;
  c.hidden_size = 48;
  c.n_layers = 40;
  c.n_heads = 4;
  c.n_kv_heads = 2;
  c.head_dim = 8;
  c.ffn_size = 96;
  c.lin_k_heads = 2;
  c.lin_v_heads = 2;
  c.lin_k_dim = 8;
  c.lin_v_dim = 12;
  c.conv_kernel = 4;
  c.attn_layer_mask = 1u << 3;  // layers 3 and 35
  return c;
}

// The allocation behind p holds at least n floats.
::testing::AssertionResult holds(const void* p, size_t n) {
  if (!p) return ::testing::AssertionFailure() << "null";
  const size_t have = malloc_usable_size(const_cast<void*>(p));
  if (have < n * sizeof(float))
    return ::testing::AssertionFailure() << have << " bytes, need " << n * sizeof(float);
  return ::testing::AssertionSuccess();
}

bool all_zero(const float* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0.0f || std::signbit(p[i])) return false;
  return true;
}

struct Span {
  const float* p;
  size_t n;
};

// Every span is a buffer of its own: none overlaps another.
::testing::AssertionResult disjoint(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.p < b.p; });
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i - 1].p + spans[i - 1].n > spans[i].p) return ::testing::AssertionFailure() << "overlap at " << i;
  return ::testing::AssertionSuccess();
}

// Pages wholly inside [p, p + bytes) that are in memory.
size_t resident_pages(const void* p, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
  if (end <= begin) return 0;
  std::vector<unsigned char> in((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return SIZE_MAX;
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char b) { return b & 1; }));
}

TEST(StateCreate, EachLayerKindGetsItsOwnBuffersAtFullSize) {
  ModelConfig c = mixed_config();
  Engine e{};
  state_create(&e, &c);
  ASSERT_EQ(e.config, &c);
  RuntimeState* s = e.state;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->config, &c);
  EXPECT_EQ(s->n_cached, 0);
  EXPECT_EQ(s->layers_bound, 0);
  // A layer gets its buffers when it is first used; using layer 39 binds every layer up to it.
  EXPECT_EQ(layer_cache(s, 39), &s->layers[39]);
  EXPECT_EQ(s->layers_bound, 40);
  const size_t conv_dim = 2 * 2 * 8 + 2 * 12;
  std::vector<Span> spans;
  for (int l = 0; l < 40; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    LayerCache& L = s->layers[l];
    EXPECT_EQ(L.kv_len, 0);
    EXPECT_EQ(L.lin_pos, 0);
    if (l == 3 || l == 35) {
      ASSERT_NE(L.k_cache, nullptr);
      ASSERT_NE(L.v_cache, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(L.k_cache) % 64, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(L.v_cache) % 64, 0u);
      spans.push_back({L.k_cache, 4096 * 2 * 8});
      spans.push_back({L.v_cache, 4096 * 2 * 8});
      EXPECT_EQ(L.rec_state, nullptr);
      EXPECT_EQ(L.conv_state, nullptr);
    } else {
      EXPECT_EQ(L.k_cache, nullptr);
      EXPECT_EQ(L.v_cache, nullptr);
      ASSERT_NE(L.rec_state, nullptr);
      ASSERT_NE(L.conv_state, nullptr);
      EXPECT_TRUE(all_zero(L.rec_state, 2 * 8 * 12));
      EXPECT_TRUE(all_zero(L.conv_state, 3 * conv_dim));
      spans.push_back({L.rec_state, 2 * 8 * 12});
      spans.push_back({L.conv_state, 3 * conv_dim});
    }
  }
  EXPECT_TRUE(disjoint(spans));
  for (const Span& sp : spans) const_cast<float*>(sp.p)[sp.n - 1] = 1.0f;  // every float of a buffer is its own
  EXPECT_TRUE(holds(s->hidden, 48));
  EXPECT_TRUE(holds(s->normed, 48));
  EXPECT_TRUE(holds(s->block_out, 48));
  EXPECT_TRUE(holds(s->q_gate, 2 * 4 * 8));
  EXPECT_TRUE(holds(s->attn_out, 4 * 8));
  EXPECT_TRUE(holds(s->scores, 4096));
  EXPECT_TRUE(holds(s->mlp_gate, 96));
  EXPECT_TRUE(holds(s->mlp_up, 96));
  EXPECT_TRUE(holds(s->lin_qkv, conv_dim));
  EXPECT_TRUE(holds(s->lin_conv, conv_dim));
  EXPECT_TRUE(holds(s->lin_z, 2 * 12));
  EXPECT_TRUE(holds(s->lin_core, 2 * 12));
  EXPECT_TRUE(holds(e.logits, 100));
}

// The words of a layer kind the mask does not select size nothing, so
// values no buffer could have are no failure.
TEST(StateCreate, ALayerKindTheModelLacksSizesNothing) {
  const uint32_t BIG = 0xFFFFFFFFu;
  ModelConfig all_linear = mixed_config();
  all_linear.attn_layer_mask = 0;
  all_linear.n_heads = all_linear.n_kv_heads = BIG;
  all_linear.head_dim = 1u << 30;
  ModelConfig all_full = mixed_config();
  all_full.attn_layer_mask = BIG;
  all_full.lin_k_heads = all_full.lin_v_heads = all_full.lin_k_dim = all_full.lin_v_dim = BIG;
  all_full.conv_kernel = BIG;
  for (ModelConfig* c : {&all_linear, &all_full}) {
    Engine e{};
    state_create(&e, c);
    layer_cache(e.state, 39);
    for (int l = 0; l < 40; ++l) {
      const LayerCache& L = e.state->layers[l];
      EXPECT_EQ(L.k_cache != nullptr, c == &all_full) << l;
      EXPECT_EQ(L.rec_state != nullptr, c == &all_linear) << l;
    }
    for (const float* p : {e.state->q_gate, e.state->attn_out, e.state->lin_qkv, e.state->lin_conv,
                           e.state->lin_z, e.state->lin_core})
      EXPECT_NE(p, nullptr);
  }
}

TEST(StateCreate, ZeroSizesGiveUsablePointers) {
  ModelConfig c{};  // every word 0: one linear layer of nothing
  c.n_layers = 1;
  Engine e{};
  state_create(&e, &c);
  const RuntimeState* s = e.state;
  layer_cache(e.state, 0);
  for (const void* p : {(const void*)s->hidden, (const void*)s->q_gate, (const void*)s->lin_z,
                        (const void*)s->layers[0].rec_state, (const void*)s->layers[0].conv_state,
                        (const void*)e.logits})
    EXPECT_NE(p, nullptr);
}

TEST(StateCreate, WorksOnALoadedModel) {
  olvt::ModelSpec spec;
  spec.cfg.n_layers = 3;
  spec.cfg.attn_layer_mask = 0b010;
  const std::string path = testutil::scratch_path("model.olvt");
  olvt::make_model(spec).write(path);
  testutil::StderrCapture quiet;
  ModelConfig* c = load_model(path.c_str());
  quiet.finish();
  Engine e{};
  state_create(&e, c);
  layer_cache(e.state, 2);
  EXPECT_EQ(e.config, c);
  EXPECT_EQ(e.state->config, c);
  EXPECT_NE(e.state->layers[1].k_cache, nullptr);
  EXPECT_NE(e.state->layers[0].rec_state, nullptr);
  EXPECT_NE(e.state->layers[2].rec_state, nullptr);
  EXPECT_TRUE(holds(e.logits, spec.cfg.vocab_size));
}

TEST(StateReset, ClearsCountersAndRecurrentStatesOnly) {
  ModelConfig c = mixed_config();
  Engine e{};
  state_create(&e, &c);
  RuntimeState* s = e.state;
  const size_t conv_floats = 3 * 56, rec_floats = 2 * 8 * 12;
  layer_cache(s, 39);
  const RuntimeState before = *s;
  for (int l = 0; l < 40; ++l) {
    LayerCache& L = s->layers[l];
    if (L.k_cache) {
      L.kv_len = 9;
      L.k_cache[0] = 3.0f;
      L.v_cache[4096 * 16 - 1] = 4.0f;
    } else {
      L.lin_pos = 9;
      for (size_t i = 0; i < rec_floats; ++i) L.rec_state[i] = 1.0f + static_cast<float>(i);
      for (size_t i = 0; i < conv_floats; ++i) L.conv_state[i] = 2.0f;
    }
  }
  s->n_cached = 9;
  for (int i = 0; i < 9; ++i) s->cached_tokens[i] = 100 + i;
  s->hidden[0] = 5.0f;
  s->lin_core[0] = 5.5f;
  e.logits[99] = 6.0f;
  g_stream.engine = &e;
  g_stream.n_tokens = 3;
  g_stream.tokens[2] = 77;
  g_stream.top_k = 40;
  g_stream.stop_token = 248046;

  state_reset(&e);

  EXPECT_EQ(s->n_cached, 0);
  EXPECT_EQ(s->layers, before.layers);
  EXPECT_EQ(s->hidden, before.hidden);
  EXPECT_EQ(e.state, s);
  for (int l = 0; l < 40; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const LayerCache& L = s->layers[l];
    if (L.k_cache) {
      EXPECT_EQ(L.kv_len, 0);
      EXPECT_EQ(L.k_cache[0], 3.0f);
      EXPECT_EQ(L.v_cache[4096 * 16 - 1], 4.0f);
    } else {
      EXPECT_EQ(L.lin_pos, 0);
      EXPECT_TRUE(all_zero(L.rec_state, rec_floats));
      EXPECT_EQ(L.conv_state[0], 2.0f);
      EXPECT_EQ(L.conv_state[conv_floats - 1], 2.0f);
    }
  }
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s->cached_tokens[i], 100 + i);
  EXPECT_EQ(s->hidden[0], 5.0f);
  EXPECT_EQ(s->lin_core[0], 5.5f);
  EXPECT_EQ(e.logits[99], 6.0f);
  EXPECT_EQ(g_stream.engine, &e);
  EXPECT_EQ(g_stream.n_tokens, 3);
  EXPECT_EQ(g_stream.tokens[2], 77);
  EXPECT_EQ(g_stream.top_k, 40);
  EXPECT_EQ(g_stream.stop_token, 248046);
}

// The first start resets a fresh engine: the states of layers that never
// consumed a position are left as they are, fresh pages that cost nothing,
// while a layer that ran is zeroed.
TEST(StateReset, LeavesTheStatesOfLayersThatNeverRanUntouched) {
  ModelConfig c = mixed_config();
  c.lin_k_dim = c.lin_v_dim = 64;  // 32 KiB of state per layer: whole pages
  Engine e{};
  state_create(&e, &c);
  RuntimeState* s = e.state;
  const size_t rec_floats = 2 * 64 * 64;
  LayerCache& ran = *layer_cache(s, 0);  // only the first layer runs
  for (size_t i = 0; i < rec_floats; ++i) ran.rec_state[i] = 1.0f;
  ran.lin_pos = 5;
  state_reset(&e);
  state_reset(&e);
  EXPECT_EQ(ran.lin_pos, 0);
  EXPECT_TRUE(all_zero(ran.rec_state, rec_floats));
  // The slices after the first belong to the 37 linear layers that never ran.
  const LayerStore& b = s->store;
  EXPECT_EQ(resident_pages(b.rec + b.rec_stride, 37 * b.rec_stride * sizeof(float)), 0u);
  EXPECT_EQ(resident_pages(b.conv + b.conv_stride, 37 * b.conv_stride * sizeof(float)), 0u);
}

// Sizes whose products cannot exist in memory end the run before anything is
// allocated, instead of wrapping into a small buffer.
TEST(StateCreate, OverflowingSizesEndTheRun) {
  const uint32_t BIG = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    void (*edit)(ModelConfig&);
    const char* err;
  };
  const Case cases[] = {
      {"kv cache", [](ModelConfig& c) { c.attn_layer_mask = 1; c.n_kv_heads = BIG; c.head_dim = BIG; },
       "FATAL: oom kv cache\n"},
      {"recurrent state",
       [](ModelConfig& c) { c.lin_v_heads = BIG; c.lin_k_dim = BIG; c.lin_v_dim = BIG; },
       "FATAL: oom recurrent state\n"},
      {"conv ring", [](ModelConfig& c) { c.conv_kernel = BIG; c.lin_k_heads = BIG; },
       "FATAL: oom conv state\n"},
      {"query scratch",
       [](ModelConfig& c) { c.attn_layer_mask = 1; c.n_kv_heads = 0; c.n_heads = BIG; c.head_dim = BIG; },
       "FATAL: oom scratch vectors\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ModelConfig c = mixed_config();
    c.attn_layer_mask = 0;
    k.edit(c);
    auto r = testutil::run_child([&] {
      Engine e{};
      state_create(&e, &c);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, k.err);
  }
}

}  // namespace
