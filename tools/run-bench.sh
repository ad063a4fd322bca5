#!/usr/bin/env bash
# make bench: one table, one row per trial-factoring kernel (each at a stage it serves):
#   zarn_ns           ns per candidate of the host test on one thread (IFMA path where the
#                     processor has it); scalar_ns, scalar/zarn the same with it off, and the ratio
#   gmp_ns, gmp/zarn  GMP's mpz_powm on the same candidates in the same run, and the ratio
#   sieve_%           share of one class's time spent sieving (automatic sieve primes)
#   class_Mcand/s     raw candidates (sieve bits) per second of that class on all workers;
#                     class_scalar_Mcand/s with the IFMA path off, class_ifma_x the ratio
#   class_1w_Mcand/s  the same on one worker; scaling = all workers over one worker
#   ceiling           as many one-worker runs as workers, at the same time, summed, over one
#                     worker: what the machine itself gives to independent work on every core
#   pool_eff          class_Mcand/s over that sum: what the pool's scheduling keeps of it
# Then stage_bench (bench/stage_bench.cc): whole short stages (the sieve set-up's, the sieve's
# and the trial factoring's shares) and long classes with and without the deep sieve (candidates
# tested, the sieve's share, ns per k). Last bound_bench (bench/bound_bench.cc): the machine's own
# vpmadd52 rate, the multiply bound per candidate it implies for each digit count, and one
# worker end to end against it (ns per candidate, the sieve's and the frame's parts, the power
# test alone), on the sieve's and frame's vector path and on the portable one. The processor
# heads the output.
# The table is also written as TSV ($ZARN_BENCH_DIR, default <build>/bench-results/bench.tsv) so
# runs can be compared from one change to the next. `make bench-all` runs every benchmark.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
out="${ZARN_BENCH_DIR:-$build/bench-results}"
mkdir -p "$out"
if [ "${2:-}" = "all" ]; then
  shopt -s nullglob
  for src in "$here"/../bench/*_bench.cc; do
    exe="$build/$(basename "$src" .cc)"
    if [ -x "$exe" ]; then
      echo "== $(basename "$exe")"
      (cd "$out" && "$OLDPWD/$exe")
    fi
  done
  exit 0
fi
processor="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "processor: ${processor:-unknown}"
echo "measuring every kernel (a few minutes)..."
ZARN_BENCH_TSV="$out/tf.tsv" "$build/tf_bench" --benchmark_filter='^$' > "$out/tf.log"
ZARN_BENCH_CLASS_TSV="$out/class.tsv" "$build/class_bench" > "$out/class.log"
python3 "$here/bench_table.py" "$out/tf.tsv" "$out/class.tsv" "$out/bench.tsv"
echo
echo "measuring whole short stages and long classes (a few minutes more)..."
ZARN_BENCH_STAGE_TSV="$out/stage.tsv" "$build/stage_bench"
echo
echo "measuring one worker against the machine's multiply bound (a minute)..."
"$build/bound_bench"
