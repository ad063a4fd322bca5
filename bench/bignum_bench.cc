// Host re-check cost: one square-and-reduce step of 2^(2^e) mod q for q of 1..6 digits, the
// step verify_sample and fermat_index repeat e - 4 times.
#include <benchmark/benchmark.h>

#include "bignum/bignum.h"

static void BM_SquareReduce(benchmark::State& state) {
  const int digits = static_cast<int>(state.range(0));
  bignum q, t;
  q[0] = static_cast<uint32_t>(digits);
  for (int i = 1; i <= digits; ++i) q[i] = 0x9E3779B9u * static_cast<uint32_t>(i) | 1u;
  bignum_set_word(t, 65536);
  for (auto _ : state) {
    bignum_square(t, t);
    bignum_reduce(t, q, t);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SquareReduce)->DenseRange(1, 6)->ArgName("digits");

BENCHMARK_MAIN();
