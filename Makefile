# The two commands of the README, and a few more.
#   make run    build (Release) the program alone, quietly, and run zarn on the sample in
#               examples/ in a fresh build/run/ (the build's output only when it fails)
#   make test   build and run every test
#   make install [PREFIX=/usr/local]   build the program alone and install it, its man page and
#               the examples (see README.md)
#   make bench  build and print the per-kernel benchmark table (also as TSV)
#   make sanitize      the tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz          build the fuzz targets (clang) and run each for FUZZ_TIME seconds
#   make fuzz-smoke    the same, FUZZ_RUNS inputs each (what CI runs)
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_RUNS ?= 2000
# Tests that run the real binary over whole bit levels: slow under the sanitizers, and their
# code paths are covered by the other tests in-process. (`make sanitize SAN_EXCLUDE=` runs all.)
SAN_EXCLUDE ?= ^(Run|Faults|User)[./]

.PHONY: all deps configure build run test bench bench-all cuda-check sanitize fuzz-deps fuzz-build fuzz fuzz-smoke clean

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# What the program alone needs: make run and make install build nothing else.
PREFIX ?= /usr/local
.PHONY: deps-run install

deps-run:
	@tools/install-deps.sh run

run: deps-run
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release && cmake --build $(BUILD) -j $(JOBS) --target zarn; } \
	  >$(BUILD)/run-build.log 2>&1 || { cat $(BUILD)/run-build.log; echo "make run: the build failed (log: $(BUILD)/run-build.log)"; exit 1; }
	@rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run && cp examples/zarn.ini examples/worktodo.txt $(BUILD)/run/
	@cd $(BUILD)/run && ../zarn

install: deps-run
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release && cmake --build $(BUILD) -j $(JOBS) --target zarn; } \
	  >$(BUILD)/install-build.log 2>&1 || { cat $(BUILD)/install-build.log; echo "make install: the build failed (log: $(BUILD)/install-build.log)"; exit 1; }
	@cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

bench: build
	@tools/run-bench.sh $(BUILD)

bench-all: build
	@tools/run-bench.sh $(BUILD) all

# Compiles and links the CUDA build (where nvcc exists) and checks that, without a GPU, its
# start-up ends with the program's own error.
cuda-check: deps
	@tools/cuda-check.sh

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
