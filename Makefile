# The two commands of the README, and a few more.
#   make run    build (Release) and run zarn on the sample in examples/ (in build/run/)
#   make test   build and run every test
#   make bench  build and print the per-kernel benchmark table (also as TSV)
#   make sanitize      the tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz          build the fuzz targets (clang) and run each for FUZZ_TIME seconds
#   make fuzz-smoke    the same, FUZZ_RUNS inputs each (what CI runs)
#   make cuda-check    the CUDA build's start-up without a GPU, and the kernels' resources
#   make cuda-resources  the kernels' registers, stack and spills per GPU architecture (ptxas)
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_RUNS ?= 2000
# The architectures of cuda-check's build. The resource check compiles the kernels for sm_75,
# sm_86, sm_89 and sm_90, so the build takes the one other architecture of the default list;
# `make cuda-check CUDA_CHECK_ARCHS=` builds the whole default list (slow: about 4 minutes on
# two cores).
CUDA_CHECK_ARCHS ?= 80-real
# Tests that run the real binary over whole bit levels: slow under the sanitizers, and their
# code paths are covered by the other tests in-process. (`make sanitize SAN_EXCLUDE=` runs all.)
SAN_EXCLUDE ?= ^(Run|Faults)[./]

.PHONY: all deps configure build run test bench bench-all cuda-check cuda-resources sanitize fuzz-deps fuzz-build fuzz fuzz-smoke clean

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run && cp examples/zarn.ini examples/worktodo.txt $(BUILD)/run/
	@cd $(BUILD)/run && ../zarn

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@tools/run-bench.sh $(BUILD)

bench-all: build
	@tools/run-bench.sh $(BUILD) all

# Compiles and links the CUDA build (where nvcc exists) and checks that, without a GPU, its
# start-up ends with the program's own error; then the kernels' resources.
cuda-check: deps
	@CUDA_ARCHS='$(CUDA_CHECK_ARCHS)' tools/cuda-check.sh
	@tools/cuda_resources.py

# No spills, no stack frame in the trial-factoring kernels, at most 128 registers per thread.
cuda-resources:
	@tools/cuda_resources.py

sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_SANITIZE=ON -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(SAN_EXCLUDE),-E '$(SAN_EXCLUDE)')

fuzz-deps:
	@tools/install-fuzz-deps.sh

fuzz-build: fuzz-deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_BUILD_FUZZERS=ON \
	  -DZARN_SANITIZE=ON -DBUILD_TESTING=OFF -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target config_fuzz work_file_fuzz work_file_rewrite_fuzz checkpoint_fuzz

fuzz: fuzz-build
	@tools/run-fuzzers.sh $(FUZZ_BUILD) -max_total_time=$(FUZZ_TIME)

fuzz-smoke: fuzz-build
	@tools/run-fuzzers.sh $(FUZZ_BUILD) -runs=$(FUZZ_RUNS)

clean:
	rm -rf $(BUILD) build-cuda $(SAN_BUILD) $(FUZZ_BUILD)
