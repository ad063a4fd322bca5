#!/usr/bin/env bash
# Runs every benchmark executable (bench/<name>_bench.cc builds <name>_bench) found in the
# build folder given as the first argument (default build/). Does nothing when there is none.
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
for src in "$(dirname "$0")"/../bench/*_bench.cc; do
  exe="$build/$(basename "$src" .cc)"
  if [ -x "$exe" ]; then
    echo "== $(basename "$exe")"
    "$exe"
  fi
done
