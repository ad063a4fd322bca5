# The two commands of the README, and a few more.
#   make run    build (Release) and run zarn on the sample in examples/ (in build/run/)
#   make test   build and run every test
#   make bench  build and print the per-kernel benchmark table (also as TSV)
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: all deps configure build run test bench bench-all cuda-check clean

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
# start-up ends with the program's own error.
cuda-check: deps
	@tools/cuda-check.sh

clean:
	rm -rf $(BUILD) build-cuda
