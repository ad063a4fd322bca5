// Candidates per second of every trial-factoring kernel on the host backend: the form test on
// one thread, a whole launch over a full bit array on all workers, and GMP's mpz_powm on the
// same candidates as the reference.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/device.h"
#include "tf_barrett96_gs/tf_barrett96_gs.h"

namespace {

constexpr uint32_t BITS_PER_BLOCK = 8192;
constexpr unsigned LAUNCH_BLOCKS = 16;
constexpr int CANDIDATES = 512;

/// A stage at the top of the kernel's stages that a 63-bit k reaches, and its first k.
struct Stage {
  uint32_t exponent;
  int bit_min;
  uint64_t k0;
};

Stage stage_of(const TfKernel& k) {
  int level = std::min(k.stage_hi, k.bound) - 1;
  uint32_t e = uint32_t(k.n_lo);
  if (k.is_fermat) e = uint32_t(std::min(k.n_hi, std::max({k.n_lo, level - 62, 10})));
  const int shift = k.is_fermat ? int(e) : int(e) + 1;
  level = std::min(level, shift + 62);
  return Stage{e, level, (uint64_t(1) << (level - shift)) + 1};
}

void bm_one_thread(benchmark::State& state, const TfKernel* k) {
  const Stage s = stage_of(*k);
  int192 q, v;
  bool f;
  uint64_t kv = s.k0;
  for (auto _ : state) {
    for (int i = 0; i < CANDIDATES; ++i, kv += 4620) {
      tf_test_candidate(*k, s.exponent, s.bit_min, kv, &q, &v, &f);
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["cand/s"] =
      benchmark::Counter(double(state.iterations()) * CANDIDATES, benchmark::Counter::kIsRate);
}

void bm_all_threads(benchmark::State& state, const TfKernel* k) {
  const Stage s = stage_of(*k);
  std::vector<uint32_t> bits(LAUNCH_BLOCKS * BITS_PER_BLOCK / 32, 0xffffffffu);
  std::vector<uint32_t> res(100, 0);
  const size_t shared = tf_shared_bytes(82486, BITS_PER_BLOCK);
  for (auto _ : state) {
    tf_launch(*k, LAUNCH_BLOCKS, shared, s.exponent, s.bit_min,
              int96{uint32_t(s.k0), uint32_t(s.k0 >> 32), 0}, bits.data(), BITS_PER_BLOCK,
              res.data());
    device::synchronize();
  }
  state.counters["cand/s"] = benchmark::Counter(
      double(state.iterations()) * LAUNCH_BLOCKS * BITS_PER_BLOCK, benchmark::Counter::kIsRate);
}

void bm_gmp(benchmark::State& state, const TfKernel* k) {
  const Stage s = stage_of(*k);
  const uint32_t e = k->is_fermat ? s.exponent - 2 : s.exponent;
  std::vector<mpz_t> qs(CANDIDATES);  // the same candidates as the form test, made untimed
  uint64_t kv = s.k0;
  for (int i = 0; i < CANDIDATES; ++i, kv += 4620) {
    int192 q, v;
    bool f;
    tf_test_candidate(*k, s.exponent, s.bit_min, kv, &q, &v, &f);
    const uint32_t w[6] = {q.d0, q.d1, q.d2, q.d3, q.d4, q.d5};
    mpz_init(qs[i]);
    mpz_import(qs[i], 6, -1, 4, 0, 0, w);
  }
  mpz_t r, two, pw;
  mpz_inits(r, two, pw, nullptr);
  mpz_set_ui(two, 2);
  mpz_ui_pow_ui(pw, 2, e);  // 2^E
  for (auto _ : state) {
    for (int i = 0; i < CANDIDATES; ++i) {
      mpz_powm(r, two, pw, qs[i]);
      benchmark::DoNotOptimize(r);
    }
  }
  mpz_clears(r, two, pw, nullptr);
  for (auto& q : qs) mpz_clear(q);
  state.counters["cand/s"] =
      benchmark::Counter(double(state.iterations()) * CANDIDATES, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (const TfKernel& k : tf::KERNELS) {
    const std::string name = k.name;
    benchmark::RegisterBenchmark((name + "/one_thread").c_str(), bm_one_thread, &k)->MinTime(0.2);
    benchmark::RegisterBenchmark((name + "/all_threads").c_str(), bm_all_threads, &k)
        ->MinTime(0.2)
        ->UseRealTime();
    benchmark::RegisterBenchmark((name + "/gmp_powm").c_str(), bm_gmp, &k)->MinTime(0.2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
