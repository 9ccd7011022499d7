// Whole-engine benchmark on a model of the production shape (24 layers, every
// fourth full attention, q8 matrices, f16 embedding; about 2.6 GB, generated
// once and cached). Every figure is a ratio against a probe of the same run:
// decode against a multi-threaded read of the file's bytes, prefill against
// the compute bound of the fused multiply-add peak (peak / (2 x layer-matrix
// weights) tokens per second), the batched product against the platform BLAS
// on f32 weights already expanded, the sampler against one decode step.
//   bench_engine [model path, default /tmp/olvu_bench_model.olvt] [threads] [decode | prefill N [repetitions, default 20]]
// ("decode" skips the prefill measurements; "prefill N" only prefills N ids, for a profiler).
#include <cblas.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fma_peak.h"
#include "olvt_model.h"
#include "olvu.h"
#include "runtime/pool.h"
#include "runtime/pool_trace.h"
#include "product_compare.h"
#include "read_probe.h"
#include "forward/sampler.h"
#include "runtime/state.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

olvt::ModelSpec bench_spec() {
  olvt::ModelSpec s;
  olvt::Config& c = s.cfg;
  c.vocab_size = 248320;
  c.hidden_size = 2048;
  c.n_layers = 24;
  c.attn_layer_mask = 0x88888888u;
  c.n_heads = 8;
  c.n_kv_heads = 2;
  c.head_dim = 256;
  c.ffn_size = 6144;
  c.lin_k_heads = 16;
  c.lin_v_heads = 16;
  c.lin_k_dim = 128;
  c.lin_v_dim = 128;
  c.conv_kernel = 4;
  c.rotary_fraction = 0.25f;
  c.rope_theta = 1e7f;
  c.rms_eps = 1e-6f;
  s.matrices = olvt::DType::Q8;
  s.embedding = olvt::DType::F16;
  s.seed = 2026;
  return s;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Bytes of every tensor a decode step reads in full: all matrices and the
// embedding (the output head); the one embedding row and the vectors are noise.
struct Sizes {
  uint64_t file = 0, matrices = 0, embedding = 0;
  double matrix_params = 0;  // weights of the layer matrices, for the GEMM flop count
};

Sizes sizes_of(const olvt::ModelSpec& s) {
  const olvt::Config& c = s.cfg;
  Sizes z;
  const double H = c.hidden_size, F = c.ffn_size, qd = double(c.n_heads) * c.head_dim;
  const double kvd = double(c.n_kv_heads) * c.head_dim;
  const double kd = double(c.lin_k_heads) * c.lin_k_dim, vd = double(c.lin_v_heads) * c.lin_v_dim;
  for (uint32_t l = 0; l < c.n_layers; ++l) {
    double p = 3 * H * F;
    if ((c.attn_layer_mask >> (l & 31)) & 1)
      p += 2 * qd * H + 2 * kvd * H + H * qd;
    else
      p += (vd + 2 * kd) * H + vd * H + 2 * c.lin_v_heads * H + H * vd;
    z.matrix_params += p;
  }
  z.matrices = static_cast<uint64_t>(z.matrix_params / 32 * 36);
  z.embedding = uint64_t(c.vocab_size) * c.hidden_size * 2;
  return z;
}

// A read of the whole mapped file over the engine's pool (created here with
// the engine's thread count; the engine then reuses it): the bandwidth a
// decode step that streams every weight once can at best reach. The first
// pass maps every page and is not timed.
double read_probe_gbps(const std::string& path, int threads) {
  const int fd = open(path.c_str(), O_RDONLY);
  const uint64_t n = file_size(path);
  const uint8_t* p = static_cast<const uint8_t*>(mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0));
  close(fd);
  pool_create(threads);
  // Rows the size of a q8 row of 4096 inputs; what is left past the last whole row is noise.
  static read_probe::Job job;
  job.base = p;
  job.row_bytes = 4096 / 32 * 36;
  const int32_t rows = static_cast<int32_t>(n / job.row_bytes);
  read_probe::read_pool(job, rows);
  double best = 0;
  for (int rep = 0; rep < 6; ++rep) {
    const auto t0 = Clock::now();
    read_probe::read_pool(job, rows);
    best = std::max(best, double(rows) * job.row_bytes / seconds_since(t0) / 1e9);
  }
  munmap(const_cast<uint8_t*>(p), n);
  return best;
}

// The processor's model name, as the kernel reports it, with its family and
// model numbers: virtual machines often report a bare maker's name ("AMD
// EPYC"), and the numbers still tell Zen 3 from Zen 4 or Zen 5.
std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line, name, family, model;
  auto value = [&line] {
    const size_t c = line.find(':');
    return c == std::string::npos || c + 2 > line.size() ? std::string() : line.substr(c + 2);
  };
  while (std::getline(f, line) && line.find_first_not_of(" \t") != std::string::npos) {
    if (line.rfind("model name", 0) == 0) name = value();
    else if (line.rfind("cpu family", 0) == 0) family = value();
    else if (line.rfind("model", 0) == 0) model = value();
  }
  if (name.empty()) return "unknown";
  if (!family.empty() && !model.empty()) name += ", family " + family + " model " + model;
  return name;
}

// Batch sizes of the prefill and product figures.
const int32_t kBatches[] = {16, 35, 64, 128, 512, 2048};

double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::vector<TokenId> prompt(int n, uint64_t seed) {
  olvt::Rng r(seed);
  std::vector<TokenId> ids(n);
  for (TokenId& t : ids) t = static_cast<TokenId>(r.next() % 200000);
  return ids;
}

#ifdef OLVU_POOL_TRACE
// Where decode steps go, from the pool's job timings (a build with
// OLVU_POOL_TRACE): per step, the caller's serial time between jobs and each
// job's time split into work and the participants' waiting, first for the
// wake-up and then for the slowest participant; per job of the step (in step
// order, summed over the steps), the same for the jobs that wait most.
const char* const kKindNames[11] = {"linear in_proj", "linear conv+recurrence", "linear out_proj",
                                    "linear gate+up", "linear down", "full q/k/v", "full attention heads",
                                    "full o_proj", "full gate+up", "full down", "output head"};

// The kind of job k of a step of `jobs` on the bench model (attention every fourth layer).
int kind_of(int32_t k, int32_t jobs) {
  if (k == jobs - 1) return 10;
  const uint32_t mask = bench_spec().cfg.attn_layer_mask;
  const int32_t layer = k / 5;
  return ((mask >> (layer & 31)) & 1 ? 5 : 0) + k % 5;
}

void trace_decode(StreamHandle s, int steps) {
  const int32_t n = P.n_threads;
  if (n < 2) return;
  std::vector<int64_t> step_ns;
  pool_trace.on = true;
  const int64_t g0 = P.generation.load();
  int64_t t_first = 0;
  for (int i = 0; i < steps; ++i) {
    const int64_t t = pool_trace_now();
    if (i == 0) t_first = t;
    olvu_next(s);
    step_ns.push_back(pool_trace_now() - t);
  }
  pool_trace.on = false;
  const int32_t jobs = static_cast<int32_t>((P.generation.load() - g0) / steps);
  if (jobs < 1 || int64_t{jobs} * steps > POOL_TRACE_JOBS) return;
  struct Acc {
    RangeFn fn = nullptr;
    int32_t n = 0;
    double job = 0, busy = 0, wake = 0, tail = 0, max_busy = 0;
  };
  std::vector<Acc> per(jobs);
  double all_step = 0, all_job = 0, all_busy = 0, all_wake = 0, all_tail = 0;
  for (int i = 0; i < steps; ++i) {
    all_step += step_ns[i];
    for (int32_t k = 0; k < jobs; ++k) {
      const PoolTraceJob& j = pool_trace.jobs[(g0 + 1 + i * jobs + k) % POOL_TRACE_JOBS];
      Acc& a = per[k];
      a.fn = j.fn;
      a.n = j.n;
      const double d = double(j.return_ns - j.publish_ns);
      double busy = 0, wake = 0, tail = 0, mx = 0;
      for (int32_t t = 0; t < n; ++t) {
        const double b = double(j.end_ns[t] - j.start_ns[t]);
        busy += b;
        mx = std::max(mx, b);
        wake += double(j.start_ns[t] - j.publish_ns);
        tail += double(j.return_ns - j.end_ns[t]);
      }
      a.job += d, a.busy += busy, a.wake += wake, a.tail += tail, a.max_busy += mx;
      all_job += d, all_busy += busy, all_wake += wake, all_tail += tail;
    }
  }
  (void)t_first;
  const double ms = 1e6 * steps;
  std::printf("\ntrace of %d decode steps, %d jobs each, %d participants (ms per step)\n", steps, jobs, n);
  std::printf("  step %.2f; serial on the caller %.2f; in jobs %.2f\n", all_step / ms, (all_step - all_job) / ms,
              all_job / ms);
  std::printf("  participant time in jobs %.2f: working %.2f, waiting to wake %.2f, waiting for the slowest %.2f\n",
              all_job * n / ms, all_busy / ms, all_wake / ms, all_tail / ms);
  // A participant stalled for milliseconds (another process on its core) puts
  // its whole delay into one step's waiting: the median step shows the rest.
  {
    std::vector<std::array<double, 5>> per_step(steps);
    for (int i = 0; i < steps; ++i) {
      std::array<double, 5> v{double(step_ns[i]), 0, 0, 0, 0};
      for (int32_t k = 0; k < jobs; ++k) {
        const PoolTraceJob& j = pool_trace.jobs[(g0 + 1 + i * jobs + k) % POOL_TRACE_JOBS];
        v[1] += double(j.return_ns - j.publish_ns);
        for (int32_t t = 0; t < n; ++t) {
          v[2] += double(j.end_ns[t] - j.start_ns[t]) / n;
          v[3] += double(j.start_ns[t] - j.publish_ns) / n;
          v[4] += double(j.return_ns - j.end_ns[t]) / n;
        }
      }
      per_step[i] = v;
    }
    std::sort(per_step.begin(), per_step.end());
    const auto& m = per_step[steps / 2];
    std::printf("  median step %.2f: serial %.2f, in jobs %.2f = per participant working %.2f + waking %.2f + "
                "waiting for the slowest %.2f\n",
                m[0] / 1e6, (m[0] - m[1]) / 1e6, m[1] / 1e6, m[2] / 1e6, m[3] / 1e6, m[4] / 1e6);
  }
  std::vector<int32_t> order(jobs);
  for (int32_t k = 0; k < jobs; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return per[a].job * n - per[a].busy > per[b].job * n - per[b].busy;
  });
  std::printf("  %5s %22s %8s %8s %8s %8s %8s %8s  (us per step)\n", "job", "kind", "n", "time", "busy/n",
              "maxbusy", "wake/n", "tail/n");
  const double us = 1e3 * steps;
  for (int32_t r = 0; r < std::min(jobs, 24); ++r) {
    const Acc& a = per[order[r]];
    std::printf("  %5d %22s %8d %8.1f %8.1f %8.1f %8.1f %8.1f\n", order[r], kKindNames[kind_of(order[r], jobs)], a.n,
                a.job / us, a.busy / n / us, a.max_busy / us, a.wake / n / us, a.tail / n / us);
  }
  if (std::getenv("OLVU_TRACE_DUMP")) {
    const int32_t k = std::atoi(std::getenv("OLVU_TRACE_DUMP"));
    for (int i = 0; i < steps; i += 4) {
      const PoolTraceJob& j = pool_trace.jobs[(g0 + 1 + i * jobs + k) % POOL_TRACE_JOBS];
      std::printf("  step %2d job %d: return %6.1f us; start/end per participant:", i, k,
                  (j.return_ns - j.publish_ns) / 1e3);
      for (int32_t t = 0; t < n; ++t)
        std::printf(" %.1f/%.1f", (j.start_ns[t] - j.publish_ns) / 1e3, (j.end_ns[t] - j.publish_ns) / 1e3);
      std::printf("\n");
    }
  }
  // Per participant (the caller last), over all jobs: who is slow.
  std::printf("  per participant, ms per step working / finishing last (count):");
  for (int32_t t = 0; t < n; ++t) {
    double busy = 0;
    int last = 0;
    for (int i = 0; i < steps; ++i)
      for (int32_t k = 0; k < jobs; ++k) {
        const PoolTraceJob& j = pool_trace.jobs[(g0 + 1 + i * jobs + k) % POOL_TRACE_JOBS];
        busy += double(j.end_ns[t] - j.start_ns[t]);
        int32_t lt = 0;
        for (int32_t q = 1; q < n; ++q)
          if (j.end_ns[q] > j.end_ns[lt]) lt = q;
        last += lt == t;
      }
    std::printf(" %.2f/%d", busy / ms, last);
  }
  std::printf("\n");
  // Per kind of job, summed over the step: five jobs per layer in the layer's
  // order, the output head last.
  std::printf("  by kind (ms per step):\n");
  for (int kind = 0; kind < 11; ++kind) {
    double job = 0, busy = 0, wake = 0, tail = 0, mx = 0;
    int cnt = 0;
    for (int32_t k = 0; k < jobs; ++k)
      if (kind_of(k, jobs) == kind)
        job += per[k].job, busy += per[k].busy, wake += per[k].wake, tail += per[k].tail, mx += per[k].max_busy,
            ++cnt;
    if (cnt == 0) continue;
    std::printf("  %-22s x%3d: time %7.3f, busy/n %7.3f, max busy %7.3f, wake/n %6.3f, tail/n %6.3f\n",
                kKindNames[kind], cnt, job / ms, busy / n / ms, mx / ms, wake / n / ms, tail / n / ms);
  }
}

// Where a prefill goes, from the pool's job timings: the caller's serial time
// between jobs and, per job body, the time in jobs split into work, waking and
// waiting for the slowest participant (ms per prefill). Bodies are printed as
// addresses with pool_for's beside them, for resolving against `nm -C`.
void trace_prefill(Engine* e, const std::vector<TokenId>& ids, int reps) {
  const int32_t n = P.n_threads;
  if (n < 2) return;
  struct Acc {
    RangeFn fn = nullptr;
    double cnt = 0, job = 0, busy = 0, wake = 0, tail = 0, max_busy = 0;
  };
  std::vector<Acc> per;
  double all = 0, in_jobs = 0;
  for (int r = 0; r < reps; ++r) {
    olvu_reset(e);
    pool_trace.on = true;
    const int64_t g0 = P.generation.load();
    const int64_t t = pool_trace_now();
    olvu_start(e, ids.data(), static_cast<int32_t>(ids.size()), 40, 1337, 248046, 0.5f, 0.9f, 1.1f);
    all += double(pool_trace_now() - t);
    pool_trace.on = false;
    const int32_t jobs = static_cast<int32_t>(P.generation.load() - g0);
    if (jobs > POOL_TRACE_JOBS) return;
    for (int32_t k = 0; k < jobs; ++k) {
      const PoolTraceJob& j = pool_trace.jobs[(g0 + 1 + k) % POOL_TRACE_JOBS];
      size_t a = 0;
      while (a < per.size() && per[a].fn != j.fn) ++a;
      if (a == per.size()) per.push_back(Acc{j.fn});
      Acc& x = per[a];
      const double d = double(j.return_ns - j.publish_ns);
      double mx = 0;
      x.cnt += 1, x.job += d, in_jobs += d;
      for (int32_t q = 0; q < n; ++q) {
        const double b = double(j.end_ns[q] - j.start_ns[q]);
        x.busy += b, mx = std::max(mx, b);
        x.wake += double(j.start_ns[q] - j.publish_ns);
        x.tail += double(j.return_ns - j.end_ns[q]);
      }
      x.max_busy += mx;
    }
  }
  const double ms = 1e6 * reps;
  std::printf("trace of %d prefills of %zu ids, %d participants (ms per prefill; pool_for at %p)\n", reps,
              ids.size(), n, reinterpret_cast<void*>(&pool_for));
  std::printf("  prefill %.2f; serial on the caller %.2f; in jobs %.2f\n", all / ms, (all - in_jobs) / ms,
              in_jobs / ms);
  std::sort(per.begin(), per.end(), [](const Acc& a, const Acc& b) { return a.job > b.job; });
  std::printf("  %18s %6s %8s %8s %8s %8s %8s\n", "body", "jobs", "time", "busy/n", "maxbusy", "wake/n", "tail/n");
  for (const Acc& a : per)
    std::printf("  %18p %6.0f %8.3f %8.3f %8.3f %8.3f %8.3f\n", reinterpret_cast<void*>(a.fn), a.cnt / reps,
                a.job / ms, a.busy / n / ms, a.max_busy / ms, a.wake / n / ms, a.tail / n / ms);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/olvu_bench_model.olvt";
  const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  const bool decode_only = argc > 3 && std::string(argv[3]) == "decode";
  // "prefill N": only prefills of N ids, again and again, for a profiler.
  const int profile_prefill = argc > 4 && std::string(argv[3]) == "prefill" ? std::atoi(argv[4]) : 0;
  if (profile_prefill > 0) {
    Engine* e = olvu_open(path.c_str(), threads);
    const auto ids = prompt(profile_prefill, profile_prefill);
    const int reps = argc > 5 ? std::max(1, std::atoi(argv[5])) : 20;
    for (int rep = 0; rep < reps; ++rep) {
      olvu_reset(e);
      const auto t0 = Clock::now();
      olvu_start(e, ids.data(), profile_prefill, 40, 1337, 248046, 0.5f, 0.9f, 1.1f);
      std::printf("prefill %d: %.1f tok/s\n", profile_prefill, profile_prefill / seconds_since(t0));
    }
#ifdef OLVU_POOL_TRACE
    trace_prefill(e, ids, 10);
#endif
    return 0;
  }
  const olvt::ModelSpec spec = bench_spec();
  Sizes z = sizes_of(spec);

  if (file_size(path) == 0) {
    std::fprintf(stderr, "generating %s ...\n", path.c_str());
    const auto t0 = Clock::now();
    olvt::make_model(spec).write(path);
    // Written back now rather than by the kernel during the probes, which it
    // would slow (a run that had just generated the file probed half the peak).
    if (const int fd = open(path.c_str(), O_RDONLY); fd >= 0) {
      fsync(fd);
      close(fd);
    }
    std::fprintf(stderr, "generated in %.1f s\n", seconds_since(t0));
  }
  z.file = file_size(path);

  // Before the pool exists: its workers spin between jobs and would take the
  // cores from the peak probe and from the BLAS threads.
  const fma_peak::Rates peak_first = fma_peak::gflops_runs(threads);
  std::vector<product_compare::Weights> layer_weights;
  uint64_t wseed = 11;
  for (const auto& sh : product_compare::model_shapes()) layer_weights.push_back(product_compare::make_weights(sh, ++wseed));
  const int32_t max_batch = kBatches[std::size(kBatches) - 1];
  std::vector<float> px(static_cast<size_t>(max_batch) * 6144), py(static_cast<size_t>(max_batch) * 6144);
  {
    olvt::Rng r(5);
    for (float& v : px) v = r.uniform(1.0f);
  }
  std::vector<double> blas_s;
  for (int32_t M : kBatches)
    if (!decode_only) blas_s.push_back(product_compare::blas_seconds(layer_weights, px.data(), py.data(), M, threads, 3));
  // The BLAS's threads spin for a while after their last call; let them go idle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The peak is probed again some seconds later and the better probe counts:
  // on a virtual machine a neighbour can take half of a core for seconds at a
  // time, and then every run of one probe measures half of the peak.
  const fma_peak::Rates peak_second = fma_peak::gflops_runs(threads);
  const fma_peak::Rates& peak_runs = peak_second.best > peak_first.best ? peak_second : peak_first;
  const double peak = peak_runs.best;
  const double probe = read_probe_gbps(path, threads);  // also warms the page cache
  const double rss0 = rss_mb();
  auto t0 = Clock::now();
  Engine* e = olvu_open(path.c_str(), threads);
  const double t_open = seconds_since(t0);
  const double rss_open = rss_mb() - rss0;

  const double flops_per_token = 2.0 * z.matrix_params;
  const double bound_tps = peak * 1e9 / flops_per_token;

  std::printf("\nmodel %s: %.2f GB file, %.2f GB matrices + %.2f GB embedding per decode step\n",
              path.c_str(), z.file / 1e9, z.matrices / 1e9, z.embedding / 1e9);
  std::printf("processor %s (kernels: %s)\n", cpu_model().c_str(), isa_name(best_isa()));
  std::printf("threads %d; read probe %.1f GB/s; multiply-add peak %.0f GFLOP/s (%.0f tok/s compute bound)\n",
              threads, probe, peak, bound_tps);
  for (const fma_peak::Rates* r : {&peak_first, &peak_second})
    std::printf("  peak probe %s: best of %d runs %.0f, median %.0f, lowest %.0f GFLOP/s\n",
                r == &peak_first ? "first " : "second", 9, r->best, r->median, r->lowest);
  std::printf("\n");
  std::printf("%-28s %14s %14s %8s  goal\n", "measure", "figure", "baseline", "ratio");

  std::printf("%-28s %11.1f ms %14s %8s\n", "open (warm cache)", t_open * 1e3, "", "");
  std::printf("%-28s %11.1f MB %14s %8s\n", "resident after open", rss_open, "", "");

  // Warm-up: the first pass touches every page of the mapping and sizes the scratch.
  if (!decode_only) {
    const auto ids = prompt(64, 1);
    olvu_start(e, ids.data(), 64, 40, 1337, 248046, 0.5f, 0.9f, 1.1f);
  }
  for (int n : kBatches) {
    if (decode_only) break;
    const auto ids = prompt(n, n);
    // The best of at least three runs at every size: the first prefill of a
    // size larger than any before also grows the kept work buffers and
    // faults in their pages (about 400 MB at 2048 ids), which a process pays
    // once, not per prompt.
    // One run at 2048 ids: 0.73-0.76 of the bound, the best of three 0.79 (EPYC family 25).
    //
    // Short prefills run until two seconds of them have passed (at most
    // fifteen runs), so that their best, like the peak's (the best of
    // eighteen runs of about a tenth of a second), is taken over enough runs
    // to miss a neighbour's burst on a shared host: three runs of 0.2 s at 35
    // ids, each as long as one run of the peak probe, could all fall into
    // one. The best of the first three is printed beside it.
    double best = 1e30, best_of_three = 1e30;
    int runs = 0;
    const auto first = Clock::now();
    while (runs < 3 || (runs < 15 && seconds_since(first) < 2.0)) {
      olvu_reset(e);
      t0 = Clock::now();
      olvu_start(e, ids.data(), n, 40, 1337, 248046, 0.5f, 0.9f, 1.1f);
      best = std::min(best, seconds_since(t0));
      if (++runs == 3) best_of_three = best;
    }
    const double tps = n / best;
    char label[64];
    std::snprintf(label, sizeof label, "prefill %d (tok/s)", n);
    const char* goal = n >= 512 ? ">= 0.75" : n >= 128 ? ">= 0.65" : n >= 35 ? ">= 0.5" : "";
    std::printf("%-28s %14.1f %14.1f %8.3f  %-8s best of %d runs (of the first three: %.3f)\n", label, tps, bound_tps,
                tps / bound_tps, goal, runs, n / best_of_three / bound_tps);
  }

  // All layer products of the model at each batch size: matmat_t per storage
  // against the BLAS on f32 weights (baseline: the BLAS's tok/s).
  for (size_t i = 0; i < blas_s.size(); ++i) {
    const int32_t M = kBatches[i];
    const char* names[] = {"q8", "f16", "f32"};
    for (int storage = 0; storage < 3; ++storage) {
      const double t = product_compare::engine_seconds(layer_weights, storage, px.data(), py.data(), M, 3);
      char label[64];
      std::snprintf(label, sizeof label, "products %s M=%d (tok/s)", names[storage], M);
      std::printf("%-28s %14.1f %14.1f %8.3f  > 1\n", label, M / t, M / blas_s[i], blas_s[i] / t);
    }
  }
  layer_weights.clear();
  layer_weights.shrink_to_fit();

  // Decode after a 512-token prompt with the driver's settings.
  olvu_reset(e);
  const auto ids = prompt(512, 7);
  StreamHandle s = olvu_start(e, ids.data(), 512, 40, 1337, -1, 0.5f, 0.9f, 1.1f);
  olvu_next(s);
  const int steps = std::getenv("OLVU_BENCH_STEPS") ? std::atoi(std::getenv("OLVU_BENCH_STEPS")) : 24;
  double best_step = 1e9, total = 0;
  // Every job handed to the workers advances the pool's generation once.
  const int64_t gen0 = P.generation.load();
  for (int i = 0; i < steps; ++i) {
    t0 = Clock::now();
    olvu_next(s);
    const double t = seconds_since(t0);
    best_step = std::min(best_step, t);
    total += t;
  }
  const double jobs = double(P.generation.load() - gen0) / steps;
  const double step = total / steps;
  const double bound = (z.matrices + z.embedding) / (probe * 1e9);
  std::printf("%-28s %11.2f ms %11.2f ms %8.3f  >= 0.85\n", "decode step (mean)", step * 1e3,
              bound * 1e3, bound / step);
  std::printf("%-28s %11.2f ms %11.2f ms %8.3f\n", "decode step (best)", best_step * 1e3,
              bound * 1e3, bound / best_step);
  std::printf("%-28s %14.1f\n", "pool jobs per token", jobs);
#ifdef OLVU_POOL_TRACE
  trace_decode(s, std::min(steps, 32));
#endif

  // One sampler call on real logits with the driver's settings.
  std::vector<float> saved(e->logits, e->logits + spec.cfg.vocab_size);
  double sampler = 1e9;
  for (int i = 0; i < 50; ++i) {
    std::memcpy(e->logits, saved.data(), saved.size() * sizeof(float));
    t0 = Clock::now();
    sample_token(&g_stream);
    sampler = std::min(sampler, seconds_since(t0));
  }
  std::printf("%-28s %11.3f ms %11.2f ms %7.2f%%  <= 1 %%\n", "sample_token", sampler * 1e3,
              step * 1e3, 100.0 * sampler / step);
  return 0;
}
