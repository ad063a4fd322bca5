#!/usr/bin/env bash
# Builds zarn with the CUDA backend (nvcc) and runs it once in an empty folder. On a machine
# without a GPU (or without its driver) start-up must end with status 1 and one of the
# program's own runtime, driver or device messages on standard output, never with a crash.
# CUDA_ARCHS (e.g. "80-real") builds for those architectures; unset or empty, the build's
# default list (CMakeLists.txt). JOBS: parallel compile jobs (default: all processors).
# The binary links the CUDA runtime statically: it must not need libcudart, and it is run a
# second time with the toolkit's libraries hidden from the loader (the loader's cache, which
# holds the toolkit's folder, not read; only the system's library folders searched), as on a
# machine with only the driver, where it must end the same way.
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
       cmake --build "$BUILD_DIR" --target zarn zarn_header_check -j "${JOBS:-$(nproc)}"; } >"$log" 2>&1; then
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
if ldd "$binary" | grep -q "libcudart"; then
  ldd "$binary"
  echo "cuda-check: FAILED (the binary needs the shared CUDA runtime)"
  exit 1
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

messages=(
  "ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!"
  "ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!"
  "cudaSetDevice("
  "Sorry, devices with compute capability 1.x are not supported!"
  "ERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock"
  "ERROR: cudaHostAlloc(h_RES) failed"
  "ERROR: cudaMalloc(d_RES) failed"
)
# run LABEL COMMAND...: the binary once in the empty folder; status 1 with one of the messages.
run() {
  local label="$1" status=0 found="" m
  shift
  rm -f "$tmp/stdout.txt" "$tmp/stderr.txt"
  (cd "$tmp" && "$@" >stdout.txt 2>stderr.txt) || status=$?
  for m in "${messages[@]}"; do
    if grep -qF -- "$m" "$tmp/stdout.txt"; then found="$m"; break; fi
  done
  if [ "$status" -ne 1 ] || [ -z "$found" ]; then
    echo "cuda-check: FAILED ($label: exit status $status, expected 1 with a driver or device message)"
    echo "--- stdout"; cat "$tmp/stdout.txt"
    echo "--- stderr"; cat "$tmp/stderr.txt"
    exit 1
  fi
  echo "cuda-check: ok ($label: exit status 1: $found)"
}
run "start-up" "$binary"
loader="$(ldd "$binary" | awk '/ld-linux/ {print $1; exit}')"
system_libs="/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:/lib64:/usr/lib64"
run "the toolkit's libraries hidden" env -u LD_LIBRARY_PATH "$loader" --inhibit-cache --library-path "$system_libs" "$binary"
