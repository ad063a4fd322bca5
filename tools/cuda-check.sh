#!/usr/bin/env bash
# Builds zarn with the CUDA backend (nvcc) and runs it once in an empty folder. On a machine
# without a GPU (or without its driver) start-up must end with status 1 and one of the
# program's own runtime, driver or device messages on standard output, never with a crash.
# CUDA_ARCHS (e.g. "80-real") builds for those architectures; unset or empty, the build's
# default list (CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
NVCC="${NVCC:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}"
BUILD_DIR="${BUILD_CUDA:-build-cuda}"
if [ -n "${CUDA_ARCHS:-}" ]; then
  archs=(-DCMAKE_CUDA_ARCHITECTURES="$CUDA_ARCHS")
else
  archs=(-UCMAKE_CUDA_ARCHITECTURES)  # a value left in the cache would outlive the default
fi

mkdir -p "$BUILD_DIR"
log="$BUILD_DIR/cuda-check.log"
# The program, and every header under src/ compiled on its own by nvcc.
if ! { cmake -S . -B "$BUILD_DIR" -DZARN_ENABLE_CUDA=ON -DBUILD_TESTING=OFF -DZARN_BUILD_BENCHMARKS=OFF \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_CUDA_COMPILER="$NVCC" "${archs[@]}" &&
       cmake --build "$BUILD_DIR" --target zarn zarn_header_check -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  echo "cuda-check: FAILED (the CUDA build does not compile or link)"
  exit 1
fi
if grep -q "warning" "$log"; then
  grep -B2 -A4 "warning" "$log"
  echo "cuda-check: FAILED (warnings in the CUDA build)"
  exit 1
fi

binary="$(pwd)/$BUILD_DIR/zarn"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
(cd "$tmp" && "$binary" >stdout.txt 2>stderr.txt) || status=$?

messages=(
  "ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!"
  "ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!"
  "cudaSetDevice("
  "Sorry, devices with compute capability 1.x are not supported!"
  "ERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock"
  "ERROR: cudaHostAlloc(h_RES) failed"
  "ERROR: cudaMalloc(d_RES) failed"
)
found=""
for m in "${messages[@]}"; do
  if grep -qF -- "$m" "$tmp/stdout.txt"; then found="$m"; break; fi
done

if [ "$status" -ne 1 ] || [ -z "$found" ]; then
  echo "cuda-check: FAILED (exit status $status, expected 1 with a driver or device message)"
  echo "--- stdout"; cat "$tmp/stdout.txt"
  echo "--- stderr"; cat "$tmp/stderr.txt"
  exit 1
fi
echo "cuda-check: ok (exit status 1: $found)"
