#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build on its committed seed corpus.
#   tools/run-fuzzers.sh <build dir> [libFuzzer options...]   e.g. -runs=2000, -max_total_time=600
# New inputs go to <build dir>/fuzz-corpus/<target> (the committed corpus is only read); inputs
# that break an invariant are saved as <build dir>/fuzz-artifacts/<target>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
shift
root=$(pwd)
mkdir -p "$build/fuzz-artifacts"
for target in config work_file work_file_rewrite checkpoint; do
  mkdir -p "$build/fuzz-corpus/$target"
  echo "fuzzing $target $*"
  status=0
  "$build/fuzz/${target}_fuzz" "$@" -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$build/fuzz-corpus/$target" "$root/fuzz/corpus/$target" >"$build/fuzz-$target.log" 2>&1 || status=$?
  grep -aE '^(Done|invariant|==[0-9]+==ERROR|SUMMARY)' "$build/fuzz-$target.log" || true
  # A broken invariant or a sanitizer report ends the fuzzer with a non-zero status.
  [ "$status" -eq 0 ] || { echo "fuzz target $target failed (log: $build/fuzz-$target.log)"; exit 1; }
done
