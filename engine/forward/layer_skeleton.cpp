// Norms, feed-forward block, residual add and output head of both passes.
#include "forward/layer_skeleton.h"

#include <algorithm>
#include <cmath>

#include "runtime/fatal.h"
#include "kernels/exp_array.h"
#include "kernels/matmat.h"
#include "kernels/matvec.h"
#include "kernels/matvec_jobs.h"
#include "runtime/pool.h"
#include "runtime/shrinking_for.h"
#include "model/tensor_lookup.h"
#include "kernels/vec_ops.h"
#include "runtime/work_alloc.h"

void rms_norm(const float* x, const float* w, int32_t n, float eps, float* y) {
  const float s = vdot(x, x, n);
  const float inv_n = 1.0f / static_cast<float>(n);
  const float m = std::fmaf(s, inv_n, eps);
  const float q = 1.0f / std::sqrt(m);
  vnorm_scale(x, w, q, y, n);
}

void final_norm(const float* x, const float* w, int32_t n, float eps, float* y) {
  const float s = vdot(x, x, n);
  const float m = s / static_cast<float>(n) + eps;
  const float q = 1.0f / std::sqrt(m);
  vnorm_scale(x, w, q, y, n);
}

void residual_add(float* h, const float* o, int64_t n) {
  for (int64_t i = 0; i < n; ++i) h[i] = h[i] + o[i];
}

void swiglu(float* gate, const float* up, int64_t n) {
  constexpr int64_t RUN = 256;
  float e[RUN];
  for (int64_t a = 0; a < n; a += RUN) {
    const int64_t m = std::min(RUN, n - a);
    float* g = gate + a;
    const float* u = up + a;
    exp_neg_array(g, e, m);
    for (int64_t i = 0; i < m; ++i) g[i] = (u[i] * g[i]) / (e[i] + 1.0f);
  }
}

MlpWeights mlp_lookup(const ModelConfig* c, int32_t layer) {
  const int64_t H = c->hidden_size, F = c->ffn_size;
  MlpWeights w;
  w.gate = get_matrix(c, "model.layers.%d.mlp.gate_proj.weight", layer, F, H);
  w.up = get_matrix(c, "model.layers.%d.mlp.up_proj.weight", layer, F, H);
  w.down = get_matrix(c, "model.layers.%d.mlp.down_proj.weight", layer, H, F);
  return w;
}

namespace {

struct SwigluJob {
  float* gate;
  const float* up;
  int64_t n;
};

// The activation is elementwise, so any cut of the values gives the same
// bits; the job's indices are runs of SWIGLU_RUN values, in pieces that shrink
// towards the end. Cut by rows, a 35-row batch would give nine chunks to
// eight participants, one of them doing two while the others wait.
constexpr int64_t SWIGLU_RUN = 1024;

void swiglu_runs(void* ctx, int32_t start, int32_t end) {
  const SwigluJob* j = static_cast<const SwigluJob*>(ctx);
  const int64_t a = start * SWIGLU_RUN, b = std::min<int64_t>(end * SWIGLU_RUN, j->n);
  swiglu(j->gate + a, j->up + a, b - a);
}

}  // namespace

void mlp_block_step(RuntimeState* st, int32_t layer) {
  const ModelConfig* c = st->config;
  const MlpWeights w = mlp_lookup(c, layer);
  const int32_t H = static_cast<int32_t>(c->hidden_size), F = static_cast<int32_t>(c->ffn_size);
  // Gate and up rows of a slice, then their activation, in one job.
  matvec_pair(w.gate, w.up, st->normed, st->mlp_gate, st->mlp_up, F, H, swiglu);
  matvec(w.down, st->mlp_gate, st->block_out, H, F);
}

void mlp_block_batch(const ModelConfig* c, const MlpWeights& w, const float* normed, float* out,
                     int32_t count) {
  const int32_t H = static_cast<int32_t>(c->hidden_size), F = static_cast<int32_t>(c->ffn_size);
  const int64_t n = static_cast<int64_t>(count) * F;
  static WorkKeep keep_gate, keep_up;
  float* gate = work_kept(&keep_gate, n, "batch_mlp_gate");
  float* up = work_kept(&keep_up, n, "batch_mlp_up");
  if (!gate || !up) fatal("oom prefill mlp");
  const MatProduct gate_up[2] = {{w.gate, gate, F}, {w.up, up, F}};
  matmat_shared_input(gate_up, 2, normed, count, H);
  SwigluJob job{gate, up, n};
  pool_for_shrinking(swiglu_runs, &job, static_cast<int32_t>((n + SWIGLU_RUN - 1) / SWIGLU_RUN), 1);
  matmat_t(w.down, gate, out, count, H, F);
}

void output_head(const ModelConfig* c, const TensorEntry* embedding, const float* normed,
                 float* logits) {
  matvec(embedding, normed, logits, static_cast<int32_t>(c->vocab_size),
         static_cast<int32_t>(c->hidden_size));
}
