// Sieve throughput of SegSieve on the host backend, in sieve bits per second, for the default
// and the automatic prime counts.
//   BM_SegSieveOneThread   one 65536-bit block per launch, run by one worker (54 primes: the
//                          small primes alone; 6454: up to group A)
//   BM_SegSieveAllThreads  a full 2^27-bit segment over every host worker (ZARN_HOST_THREADS)
//                          through the portable kernel, as the CUDA build runs it
//   BM_HostSieveOneChunk   the host sieve (seg_sieve_host) on 64 blocks as one chunk: one worker,
//                          on the vector path `vector` (0 portable, 1 AVX2, 2 AVX-512; at most the
//                          processor's own, device/host_vector.h)
//   BM_HostSieveAllThreads Sieve::segment on a full 2^27-bit segment (the host sieve, chunks
//                          over every worker)
//   BM_ClassSetup          Sieve::set_up_class, once per class
#include <benchmark/benchmark.h>

#include <cstdint>

#include <memory>

#include "common/run_state.h"
#include "device/device.h"
#include "device/host_vector.h"
#include "device/launch.h"
#include "gpusieve/gpusieve.h"
#include "gpusieve/seg_sieve.h"
#include "gpusieve/seg_sieve_host.h"

namespace {

/// A sieve for MM127 with `primes` sieve primes and 2^27-bit segments, set up for one class.
struct SieveSetup {
  explicit SieveSetup(int primes) {
    rs.settings.sieve_primes_auto = 0;
    rs.settings.gpu_sieve_primes = primes;
    rs.settings.gpu_sieve_size = 1 << 27;
    rs.work.exponent = 127;
    rs.stage.step_bit_max = 171;
    sieve = std::make_unique<Sieve>(tables, rs, gpusieve_stage_key(rs));
    sieve->set_up_class(4620ull * 123456789 + 17);
  }
  RunState rs;
  SieveTables tables;
  std::unique_ptr<Sieve> sieve;
};

void BM_SegSieveOneThread(benchmark::State& state) {
  SieveSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    device::launch<gpusieve::SegSieve>(device::Grid{1, 256, 0}, reinterpret_cast<uint8_t*>(setup.tables.bits()),
                                       static_cast<const uint8_t*>(setup.tables.pinfo()), setup.tables.rows());
    device::synchronize();
    benchmark::DoNotOptimize(setup.tables.bits()[0]);
  }
  state.counters["bits/s"] =
      benchmark::Counter(double(state.iterations()) * gpusieve::BLOCK_BITS, benchmark::Counter::kIsRate);
}

void BM_SegSieveAllThreads(benchmark::State& state) {
  SieveSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    device::launch<gpusieve::SegSieve>(device::Grid{(1u << 27) / gpusieve::BLOCK_BITS, 256, 0},
                                       reinterpret_cast<uint8_t*>(setup.tables.bits()),
                                       static_cast<const uint8_t*>(setup.tables.pinfo()), setup.tables.rows());
    device::synchronize();
    benchmark::DoNotOptimize(setup.tables.bits()[0]);
  }
  state.counters["bits/s"] =
      benchmark::Counter(double(state.iterations()) * double(1 << 27), benchmark::Counter::kIsRate);
}

void BM_HostSieveOneChunk(benchmark::State& state) {
  SieveSetup setup(static_cast<int>(state.range(0)));
  const device::HostVector path = device::HostVector(state.range(1));
  if (path > device::host_vector_best()) return state.SkipWithError("the processor lacks this path");
  device::host_vector_use(path);
  constexpr unsigned blocks = 64;
  for (auto _ : state) {
    gpusieve::seg_sieve_host(setup.tables.bits(), setup.tables.pinfo(), setup.tables.rows(), blocks, blocks);
    benchmark::DoNotOptimize(setup.tables.bits()[0]);
  }
  state.counters["bits/s"] =
      benchmark::Counter(double(state.iterations()) * blocks * gpusieve::BLOCK_BITS, benchmark::Counter::kIsRate);
  device::host_vector_use(device::host_vector_best());
}

void BM_HostSieveAllThreads(benchmark::State& state) {
  SieveSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    setup.sieve->segment(uint64_t{1} << 27);
    benchmark::DoNotOptimize(setup.tables.bits()[0]);
  }
  state.counters["bits/s"] =
      benchmark::Counter(double(state.iterations()) * double(1 << 27), benchmark::Counter::kIsRate);
}

void BM_ClassSetup(benchmark::State& state) {
  SieveSetup setup(static_cast<int>(state.range(0)));
  uint64_t k = 4620ull * 99991 + 3;
  for (auto _ : state) {
    setup.sieve->set_up_class(k);
    k += 1;
  }
}

}  // namespace

BENCHMARK(BM_SegSieveOneThread)->ArgName("primes")->Arg(54)->Arg(6454)->Arg(82486)->Arg(90678)->Arg(300598)->Arg(810550)->Arg(1075766)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SegSieveAllThreads)->ArgName("primes")->Arg(82486)->Arg(90678)->Arg(300598)->Arg(810550)->Arg(1075766)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSieveOneChunk)->ArgNames({"primes", "vector"})->ArgsProduct({{54, 6454, 82486, 90678, 300598, 810550, 1075766}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSieveAllThreads)->ArgName("primes")->Arg(82486)->Arg(90678)->Arg(300598)->Arg(810550)->Arg(1075766)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClassSetup)->ArgName("primes")->Arg(82486)->Arg(810550)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
