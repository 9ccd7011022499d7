// The engine's decoding state: created once at open with final sizes, and
// the reset that empties it without touching the large caches. The layers'
// buffers are written only where a layer has run, so what a weights file
// declares costs memory only as far as its layers are used.
#include "runtime/state.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "runtime/fatal.h"

#if defined(__SANITIZE_ADDRESS__)
#define OLVU_STATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLVU_STATE_ASAN 1
#endif
#endif
#ifdef OLVU_STATE_ASAN
#include <sanitizer/asan_interface.h>
#endif

Stream g_stream;

namespace {

// The key/value slices start on a cache line: their rows of 256 to 512
// floats are read by 32-byte loads, and malloc's 16-byte offset split every
// second load across two lines (attention reads of 2048 cached rows, AMD EPYC
// family 25, one thread: 15-25 % slower). The other slices and the scratch
// vectors are aligned alike.
constexpr size_t STATE_ALIGN = 64;
constexpr uint64_t SLICE_ALIGN_FLOATS = STATE_ALIGN / sizeof(float);
// Under the address sanitizer every slice is followed by a poisoned gap, so
// that a layer's buffer overrun is reported as it was when each buffer was
// an allocation of its own.
#ifdef OLVU_STATE_ASAN
constexpr uint64_t SLICE_GAP_FLOATS = SLICE_ALIGN_FLOATS;
#else
constexpr uint64_t SLICE_GAP_FLOATS = 0;
#endif

// a * b * c, or false when the product does not fit in 64 bits.
bool product(uint64_t a, uint64_t b, uint64_t c, uint64_t* n) {
  return !__builtin_mul_overflow(a, b, n) && !__builtin_mul_overflow(*n, c, n);
}

// Sizes come from unchecked configuration words, so every product is checked
// and a size that cannot exist is reported like a failed allocation. A zero
// count still yields a distinct pointer.
float* alloc_floats(uint64_t a, uint64_t b, uint64_t c, const char* oom) {
  uint64_t n;
  if (!product(a, b, c, &n) || __builtin_mul_overflow(n, uint64_t{sizeof(float)}, &n) || n > PTRDIFF_MAX)
    fatal(oom);
  const size_t bytes = n ? static_cast<size_t>(n) : sizeof(float);
  void* p = nullptr;
  if (posix_memalign(&p, STATE_ALIGN, bytes) != 0) fatal(oom);
  return static_cast<float*>(p);
}

// Fresh anonymous pages: zero without being written, and no memory until a
// page is touched. Each block is asked for whole, so a size the machine
// cannot commit fails here, with the report, rather than when the kernel
// runs out of pages.
void* fresh_pages(uint64_t bytes, const char* oom) {
  if (bytes > PTRDIFF_MAX) fatal(oom);
  void* p = mmap(nullptr, bytes ? static_cast<size_t>(bytes) : 1, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fatal(oom);
  return p;
}

// A block of `slices` slices of `floats` floats each, every slice on a cache line.
float* alloc_block(uint64_t slices, uint64_t floats, uint64_t* stride, const char* oom) {
  uint64_t n;
  if (__builtin_add_overflow(floats, SLICE_ALIGN_FLOATS - 1 + SLICE_GAP_FLOATS, &n)) fatal(oom);
  *stride = n / SLICE_ALIGN_FLOATS * SLICE_ALIGN_FLOATS;
  if (!product(slices, *stride, sizeof(float), &n)) fatal(oom);
  return static_cast<float*>(fresh_pages(n, oom));
}

// Slice `index` of a block, `floats` of its floats in use.
float* slice(float* block, uint64_t index, uint64_t stride, uint64_t floats) {
  float* p = block + index * stride;
#ifdef OLVU_STATE_ASAN
  ASAN_POISON_MEMORY_REGION(p + floats, (stride - floats) * sizeof(float));
#else
  (void)floats;
#endif
  return p;
}

uint64_t conv_rows(const ModelConfig* c) { return c->conv_kernel > 0 ? c->conv_kernel - 1 : 0; }

// The floats of one layer's buffer of each kind (and the convolution's width),
// or false when the count does not fit in 64 bits.
bool kv_floats(const ModelConfig* c, uint64_t* n) { return product(MAX_CTX, c->n_kv_heads, c->head_dim, n); }
bool rec_floats(const ModelConfig* c, uint64_t* n) { return product(c->lin_v_heads, c->lin_k_dim, c->lin_v_dim, n); }
bool conv_width(const ModelConfig* c, uint64_t* n) {
  uint64_t keys, values;
  return product(2, c->lin_k_heads, c->lin_k_dim, &keys) && product(c->lin_v_heads, c->lin_v_dim, 1, &values) &&
         !__builtin_add_overflow(keys, values, n);
}
bool conv_floats(const ModelConfig* c, uint64_t* n) {
  uint64_t width;
  return conv_width(c, &width) && product(conv_rows(c), width, 1, n);
}

void alloc_full_blocks(LayerStore& b, const ModelConfig* c, uint64_t full) {
  if (full && !kv_floats(c, &b.kv_floats)) fatal("oom kv cache");
  b.kv = alloc_block(2 * full, b.kv_floats, &b.kv_stride, "oom kv cache");
}

void alloc_linear_blocks(LayerStore& b, const ModelConfig* c, uint64_t linear) {
  if (linear && !rec_floats(c, &b.rec_floats)) fatal("oom recurrent state");
  b.rec = alloc_block(linear, b.rec_floats, &b.rec_stride, "oom recurrent state");
  if (linear && !conv_floats(c, &b.conv_floats)) fatal("oom conv state");
  b.conv = alloc_block(linear, b.conv_floats, &b.conv_stride, "oom conv state");
}

}  // namespace

void state_create(Engine* engine, ModelConfig* config) {
  engine->config = config;
  const ModelConfig* c = config;
  auto* s = static_cast<RuntimeState*>(std::calloc(1, sizeof(RuntimeState)));
  if (!s) fatal("oom runtime state");
  s->config = config;
  uint64_t layer_bytes;
  if (__builtin_mul_overflow(uint64_t{c->n_layers}, uint64_t{sizeof(LayerCache)}, &layer_bytes))
    fatal("oom layer caches");
  s->layers = static_cast<LayerCache*>(fresh_pages(layer_bytes, "oom layer caches"));

  // Blocks in the order of the first layer's kind, so a configuration that
  // cannot be sized gets the report its first layer used to give.
  const uint64_t full = full_attention_layer_count(c), linear = c->n_layers - full;
  if (c->n_layers > 0 && !is_full_attention_layer(c, 0)) {
    alloc_linear_blocks(s->store, c, linear);
    alloc_full_blocks(s->store, c, full);
  } else {
    alloc_full_blocks(s->store, c, full);
    alloc_linear_blocks(s->store, c, linear);
  }

  // The scratch of a layer kind the model does not have is empty.
  const uint64_t q_dim = full ? uint64_t(c->n_heads) * c->head_dim : 0;
  uint64_t conv_dim = 0;
  if (linear) conv_width(c, &conv_dim);  // fits: its block was sized above
  const uint64_t value_dim = linear ? uint64_t(c->lin_v_heads) * c->lin_v_dim : 0;
  const char* oom = "oom scratch vectors";
  s->hidden = alloc_floats(c->hidden_size, 1, 1, oom);
  s->normed = alloc_floats(c->hidden_size, 1, 1, oom);
  s->block_out = alloc_floats(c->hidden_size, 1, 1, oom);
  s->q_gate = alloc_floats(2, full ? c->n_heads : 0, c->head_dim, oom);
  s->attn_out = alloc_floats(q_dim, 1, 1, oom);
  s->scores = alloc_floats(MAX_CTX, 1, 1, oom);
  s->mlp_gate = alloc_floats(c->ffn_size, 1, 1, oom);
  s->mlp_up = alloc_floats(c->ffn_size, 1, 1, oom);
  s->lin_qkv = alloc_floats(conv_dim, 1, 1, oom);
  s->lin_conv = alloc_floats(conv_dim, 1, 1, oom);
  s->lin_z = alloc_floats(value_dim, 1, 1, oom);
  s->lin_core = alloc_floats(value_dim, 1, 1, oom);
  engine->state = s;

  engine->logits = alloc_floats(c->vocab_size, 1, 1, "oom logits");
}

LayerCache* layer_cache(RuntimeState* s, int32_t layer) {
  const ModelConfig* c = s->config;
  LayerStore& b = s->store;
  for (; s->layers_bound <= layer; ++s->layers_bound) {
    LayerCache& L = s->layers[s->layers_bound];
    if (is_full_attention_layer(c, s->layers_bound)) {
      const uint64_t first = 2 * uint64_t(b.next_full++);
      L.k_cache = slice(b.kv, first, b.kv_stride, b.kv_floats);
      L.v_cache = slice(b.kv, first + 1, b.kv_stride, b.kv_floats);
    } else {
      const uint64_t i = b.next_linear++;
      L.rec_state = slice(b.rec, i, b.rec_stride, b.rec_floats);
      L.conv_state = slice(b.conv, i, b.conv_stride, b.conv_floats);
      // Written once here, on the driving thread: the passes read a state
      // before they write it, and a fresh page read first maps the shared
      // zero page, whose replacement at the first write interrupts every
      // spinning worker with a TLB flush (first prefill 0.30 -> 0.53 s).
      std::memset(L.rec_state, 0, b.rec_floats * sizeof(float));
      std::memset(L.conv_state, 0, b.conv_floats * sizeof(float));
    }
  }
  return &s->layers[layer];
}

void state_reset(Engine* engine) {
  RuntimeState* s = engine->state;
  const ModelConfig* c = s->config;
  // Only layers that have run hold anything, and a linear-attention layer's
  // state changes only with its position: the states of layers that never
  // consumed a position are still as their binding zeroed them.
  for (int32_t l = 0; l < s->layers_bound; ++l) {
    LayerCache& L = s->layers[l];
    if (is_full_attention_layer(c, l)) {
      L.kv_len = 0;
    } else if (L.lin_pos != 0) {
      std::memset(L.rec_state, 0, s->store.rec_floats * sizeof(float));
      L.lin_pos = 0;
    }
  }
  s->n_cached = 0;
}
