// Trial-factoring kernels on the host backend: the candidate test through the host frame's test
// phase on one thread, GMP's mpz_powm on the same candidates, whole launches on all workers,
// and the cost of a launch itself (empty_launch/N: N blocks without a survivor, so launch,
// barriers, block hand-out and the frame's count and compaction of empty words).
//
// Besides the Google Benchmark runs, main() prints one table row per kernel (at the top stage
// it serves that a 63-bit k reaches) and writes it as TSV to $ZARN_BENCH_TSV (default
// bench_tf.tsv):
//   kernel            table row name
//   bits              bit level of the candidates
//   zarn_ns           ns per candidate of the host test, one thread (median of 31 passes)
//   gmp_ns            ns per candidate of mpz_powm(2, 2^E, q), one thread, same candidates,
//                     each pass right after one of zarn's
//   ratio             gmp over zarn: the median of the 31 pairs' ratios
//   scalar_ns         zarn's host test with the IFMA path off (the scalar squarings), timed
//                     in the same alternation; equal to zarn_ns where the processor lacks IFMA
//   ifma_x            scalar over zarn: the median of the passes' ratios
//   all_mcand_s       million candidates per second of a launch over 8 blocks per worker, every
//                     sieve bit set (count, compaction and test of every block)
//   one_mcand_s       1000 / zarn_ns
//   scaling           all_mcand_s / one_mcand_s
//   workers           worker threads of the host backend
// The processor here does not run at one speed (other guests share its cores), so zarn and GMP
// are timed in alternation, pass by pass.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "tf_barrett96_gs/host_power_avx512.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"
#include "tf_barrett96_gs/tf_frame_host.h"
#include "bench_util.h"

namespace {

constexpr uint32_t BITS_PER_BLOCK = 8192;
constexpr uint32_t CANDIDATES = 512;

using bench::seconds_now;

/// A stage at the top of the kernel's stages that a 63-bit k reaches, and its first k.
struct Stage {
  uint32_t exponent;
  int bit_min;
  uint64_t k0;
};

Stage stage_of(const TfKernel& k) {
  int level = k.stage_hi - 1;
  uint32_t e = uint32_t(k.n_lo);
  if (k.form == Form::FERMAT) e = uint32_t(std::min(k.n_hi, std::max({k.n_lo, level - 62, 10})));
  const int shift = k.form == Form::FERMAT ? int(e) : int(e) + 1;
  level = std::min(level, shift + 62);
  return Stage{e, level, (uint64_t(1) << (level - shift)) + 1};
}

/// The host frame's test phase of kernel row I's form over list (sample off, factors to res).
template <int I>
void host_test_row(const uint16_t* list, uint32_t n, uint64_t k_block, uint32_t exponent,
                   uint32_t* res) {
  constexpr TfKernel row = factoring::KERNELS[I];
  factoring::host_test_list<static_cast<int>(row.form), row.form == Form::FERMAT ? 0 : row.n_lo>(
      list, n, k_block, exponent, false, res);
}

using HostTestFn = void (*)(const uint16_t*, uint32_t, uint64_t, uint32_t, uint32_t*);
template <int... I>
constexpr std::array<HostTestFn, sizeof...(I)> host_tests(std::integer_sequence<int, I...>) {
  return {{&host_test_row<I>...}};
}
constexpr auto HOST_TESTS = host_tests(std::make_integer_sequence<int, factoring::KERNEL_COUNT>{});

void host_test(const TfKernel& k, const uint16_t* list, uint32_t n, uint64_t k_block,
               uint32_t exponent, uint32_t* res) {
  HOST_TESTS[size_t(&k - factoring::KERNELS)](list, n, k_block, exponent, res);
}

/// The candidates of one kernel: list entries 0 .. CANDIDATES-1 (k = k0 + 4620 i) and their q.
struct Candidates {
  Stage s;
  std::vector<uint16_t> list;
  std::vector<mpz_t> q;
  explicit Candidates(const TfKernel& k) : s(stage_of(k)), list(CANDIDATES), q(CANDIDATES) {
    for (uint32_t i = 0; i < CANDIDATES; ++i) {
      list[i] = uint16_t(i);
      int192 qq, v;
      bool f;
      tf_power_candidate(k, s.exponent, s.bit_min, s.k0 + i * factoring::CLASS_STEP, &qq, &v, &f);
      const uint32_t w[6] = {qq.d0, qq.d1, qq.d2, qq.d3, qq.d4, qq.d5};
      mpz_init(q[i]);
      mpz_import(q[i], 6, -1, 4, 0, 0, w);
    }
  }
  ~Candidates() {
    for (auto& z : q) mpz_clear(z);
  }
};

/// One pass of the host test over the candidates, in seconds.
double zarn_pass(const TfKernel& k, const Candidates& c, std::vector<uint32_t>& res) {
  const double t0 = seconds_now();
  host_test(k, c.list.data(), CANDIDATES, c.s.k0, c.s.exponent, res.data());
  return seconds_now() - t0;
}

/// One pass of mpz_powm(2, 2^E, q) over the same candidates, in seconds.
double gmp_pass(const TfKernel& k, const Candidates& c) {
  mpz_t r, two, pw;
  mpz_inits(r, two, pw, nullptr);
  mpz_set_ui(two, 2);
  mpz_setbit(pw, k.form == Form::FERMAT ? c.s.exponent - 2 : c.s.exponent);
  const double t0 = seconds_now();
  for (uint32_t i = 0; i < CANDIDATES; ++i) mpz_powm(r, two, pw, c.q[i]);
  const double t = seconds_now() - t0;
  benchmark::DoNotOptimize(mpz_get_ui(r));
  mpz_clears(r, two, pw, nullptr);
  return t;
}

/// zarn and GMP per candidate (ns) and their ratio, from `pairs` passes of each taken in turn.
/// The processor's speed here changes from one moment to the next (other guests of the same
/// host), so a pass of one is always followed by a pass of the other, and the ratio is the
/// median of the pairs' ratios; the times are the medians of their passes.
struct PairedTimes {
  double zarn_ns, gmp_ns, ratio, scalar_ns, ifma_x;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

PairedTimes paired_times(const TfKernel& k, const Candidates& c, int pairs) {
  std::vector<uint32_t> res(factoring::RES_WORDS, 0);
  std::vector<double> z, g, r, sc, x;
  const bool ifma = host_power_ifma();
  zarn_pass(k, c, res);  // warm the caches and the buffers
  gmp_pass(k, c);
  for (int i = 0; i < pairs; ++i) {
    z.push_back(zarn_pass(k, c, res));
    g.push_back(gmp_pass(k, c));
    r.push_back(g.back() / z.back());
    host_power_use_ifma(false);
    sc.push_back(zarn_pass(k, c, res));
    host_power_use_ifma(ifma);
    x.push_back(sc.back() / z.back());
  }
  return {median(z) * 1e9 / CANDIDATES, median(g) * 1e9 / CANDIDATES, median(r),
          median(sc) * 1e9 / CANDIDATES, median(x)};
}

unsigned workers() {
  device::Properties p;
  device::get_device_properties(&p, 0);
  return unsigned(p.multi_processor_count);
}

/// A launch of the kernel at its stage over `blocks` blocks of BITS_PER_BLOCK bits.
struct LaunchSetup {
  const TfKernel& k;
  Stage s;
  unsigned blocks;
  std::vector<uint32_t> bits, res;
  LaunchSetup(const TfKernel& kernel, unsigned n, bool full)
      : k(kernel), s(stage_of(kernel)), blocks(n),
        bits(size_t(n) * BITS_PER_BLOCK / 32, full ? 0xffffffffu : 0u), res(factoring::RES_WORDS, 0) {}
  void run() {
    tf_launch(k, blocks, tf_shared_bytes(82486, BITS_PER_BLOCK), s.exponent, s.bit_min, s.k0,
              bits.data(), BITS_PER_BLOCK, res.data());
    device::synchronize();
  }
  double best_seconds(int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
      const double t0 = seconds_now();
      run();
      best = std::min(best, seconds_now() - t0);
    }
    return best;
  }
};

void bm_one_thread(benchmark::State& state, const TfKernel* k) {
  const Candidates c(*k);
  std::vector<uint32_t> res(factoring::RES_WORDS, 0);
  for (auto _ : state) host_test(*k, c.list.data(), CANDIDATES, c.s.k0, c.s.exponent, res.data());
  state.counters["cand/s"] =
      benchmark::Counter(double(state.iterations()) * CANDIDATES, benchmark::Counter::kIsRate);
}

void bm_gmp(benchmark::State& state, const TfKernel* k) {
  const Candidates c(*k);
  for (auto _ : state) benchmark::DoNotOptimize(gmp_pass(*k, c));
  state.counters["cand/s"] =
      benchmark::Counter(double(state.iterations()) * CANDIDATES, benchmark::Counter::kIsRate);
}

void bm_all_threads(benchmark::State& state, const TfKernel* k) {
  const unsigned blocks = 8 * workers();
  LaunchSetup l(*k, blocks, true);
  for (auto _ : state) l.run();
  state.counters["cand/s"] = benchmark::Counter(
      double(state.iterations()) * blocks * BITS_PER_BLOCK, benchmark::Counter::kIsRate);
}

/// A launch whose blocks have no survivor: what launch, barriers and block hand-out cost.
void bm_empty_launch(benchmark::State& state) {
  const unsigned blocks = unsigned(state.range(0));
  LaunchSetup l(factoring::KERNELS[0], blocks, false);
  for (auto _ : state) l.run();
  // per launch and per block, in seconds (kIsRate | kInvert: elapsed / count)
  state.counters["per_launch"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_block"] = benchmark::Counter(
      double(state.iterations()) * blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void print_table() {
  const char* path = std::getenv("ZARN_BENCH_TSV");
  const std::string tsv_path = path && *path ? path : "bench_tf.tsv";
  FILE* tsv = std::fopen(tsv_path.c_str(), "w");
  const unsigned w = workers();
  const char* head =
      "kernel\tbits\tzarn_ns\tgmp_ns\tratio\tall_mcand_s\tone_mcand_s\tscaling\tworkers\t"
      "scalar_ns\tifma_x\n";
  std::printf("%s", head);
  if (tsv) std::fputs(head, tsv);
  for (const TfKernel& k : factoring::KERNELS) {
    const Candidates c(k);
    const PairedTimes t = paired_times(k, c, 31);
    const double z = t.zarn_ns, g = t.gmp_ns;
    const unsigned blocks = 8 * w;
    LaunchSetup l(k, blocks, true);
    const double all = double(blocks) * BITS_PER_BLOCK / l.best_seconds(3) * 1e-6;
    const double one = 1e3 / z;
    char line[512];
    std::snprintf(line, sizeof line, "%s\t%d\t%.1f\t%.1f\t%.2f\t%.2f\t%.3f\t%.2f\t%u\t%.1f\t%.2f\n",
                  k.name, c.s.bit_min + 1, z, g, t.ratio, all, one, all / one, w, t.scalar_ns,
                  t.ifma_x);
    std::printf("%s", line);
    if (tsv) std::fputs(line, tsv);
  }
  if (tsv) {
    std::fclose(tsv);
    std::printf("table written to %s\n", tsv_path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const TfKernel& k : factoring::KERNELS) {
    const std::string name = k.name;
    benchmark::RegisterBenchmark((name + "/one_thread").c_str(), bm_one_thread, &k)->MinTime(0.1);
    benchmark::RegisterBenchmark((name + "/gmp_powm").c_str(), bm_gmp, &k)->MinTime(0.1);
    benchmark::RegisterBenchmark((name + "/all_threads").c_str(), bm_all_threads, &k)
        ->MinTime(0.2)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("empty_launch", bm_empty_launch)
      ->Arg(1)
      ->Arg(16)
      ->Arg(16384)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
