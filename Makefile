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
#   make cuda-check    the CUDA build's start-up without a GPU (also with the toolkit's
#                      libraries hidden), the kernels' resources, the registers of the carry
#                      chains' inline asm, and the CUDA BOINC binary linked
#   make boinc-test    the BOINC build of the host program, run as a BOINC client runs it
#   make boinc-server-test  a BOINC project on loopback running zarn work units (as root)
#   make clang-test    the program and the tests built with clang (in build-clang/), and run
#   make cuda-resources  the kernels' registers, stack and spills per GPU architecture (ptxas)
#   make ptx-table     multiplies and instructions per squaring of each trial-factoring kernel (PTX)
#   make emu-test      the tests with the GPU kernel path run in the CUDA emulation
#   make emu-tsan      a few launches of every kernel kind in the emulation under ThreadSanitizer
#   make ptx-check     the kernels' PTX (nvcc) run in the project's PTX interpreter beside the
#                      emulation, against the oracle and GMP (tools/ptx_check.py)
#   make ocl-test      the tests with the GPU kernel path run by the OpenCL build on PoCL (the
#                      processor's OpenCL driver)
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_RUNS ?= 2000
# The architectures of cuda-check's build. The resource check compiles the kernels for sm_75,
# sm_86, sm_89, sm_90, sm_100 and sm_120, so the build takes the one other architecture of the
# default list; `make cuda-check CUDA_CHECK_ARCHS=` builds the whole default list (slow: about
# 4 minutes on two cores with the five architectures before sm_100 and sm_120, more now).
CUDA_CHECK_ARCHS ?= 80-real
EMU_BUILD ?= build-emu
# The PTX for sm_89 that make cuda-check's operand check leaves for make ptx-check.
PTX_DIR ?= build-ptx
BOINC_BUILD ?= build-boinc
BOINC_SERVER ?= build/boinc-server
CUDA_BOINC_BUILD ?= build-cuda-boinc
EMU_TSAN_BUILD ?= build-emu-tsan
CLANG_BUILD ?= build-clang
CLANG_CXX ?= clang++
CLANG_CC ?= clang
# Runs of the real binary whose subject is the files and the signals, not the kernels: they
# take most of the emulation's time and run the same kernels as the other runs.
# (`make emu-test EMU_EXCLUDE=` runs the whole suite in the emulation.)
EMU_EXCLUDE ?= ^(Faults[./]|Run\.(KilledRunLosesNoFactorAndResumes|OneSignalFinishesTheClassAndTheNextStartResumes|SecondSignalEndsAtOnce)$$)
# Under ThreadSanitizer: the emulated block's own tests, the device launches (blocks of a grid
# at once, atomics across them, launches from several threads and a task handed to the pool at
# once; not the test that times the workers' overlap), SegSieve on three
# tables, the setup kernels, AdvanceBitToClear, ClrSieve and a frame of 3, 4, 5 and 6 words.
EMU_TSAN_TESTS ?= ^(EmulatedBlock|Kernels/EmulatedBlockTest|Launch\.(PhasesOfABlockStayInOrder|AtomicIncWrapsUnderContention|RefusedConfigurationReachesOnlyTheLastError|LaunchesFromSeveralThreadsAtOnceEachRunEveryBlockOnce|TaskHandedToThePoolLaunchesBesideTheCaller)|Rows/SegSieveTest.*/(rows4_mm61|first_d_mm107|default_fermat90)|Tables/AdvanceTest.*/default_mm31|Examples/ClearTailTest.*/whole_words|Forms/SetupTest.*/(mm31|fermat40) |Oracle/OracleTest.KernelLaunchRecordsFactorAndSample/(89_M31_e31|96_F0_31_e31|108_M61_e61|140_M89_e89|172_M107_e107|183_M127_e127)_rand0)
# A process under ThreadSanitizer with its emulated threads takes up to about 3 GB with many
# workers: two workers each (still blocks at once on two threads), a few processes at a time.
EMU_TSAN_JOBS ?= 4
OCL_BUILD ?= build-ocl
# The OpenCL build's tests on PoCL: the oracle rows and the first and last k of every admitted
# stage per kernel, launches with many survivors against GMP, the sieve and set-up kernels
# against their reference, the self-test (also of the SPIR-V, translated back to SPIR), the
# known factors and the installed examples end to end, and the OpenCL start-up, its choice of
# SPIR or SPIR-V and its errors. For CI's time, the rest of the program around the kernels is
# left to the emulation; `make ocl-test OCL_TARGETS=all OCL_TESTS=.` runs the whole suite through
# OpenCL (the tests of the host backend's own report, seam, workers and kernels skip there,
# saying why).
OCL_TARGETS = zarn zarn_spirv_roundtrip zarn_tf_barrett96_gs_tests zarn_gpusieve_tests zarn_e2e_tests
OCL_TESTS ?= ^(Oracle/(OracleTest|StageEndTest)\.|Launch/LaunchTest\.ManySurvivorsMatchGmp|Rows/|Forms/|Tables/|Examples/|Sequences/|Selftest/SelftestTest\.[A-Za-z]*/(all_pass|long_option|cases_listed|first_launch|last_launch|bit_array)|Run/KnownFactorTest|Input/InputTest|User\.InstalledIntoAPrefixRunsInAnyFolder|Opencl/|OpenclSpirv\.)
EMU_TSAN_TARGETS = zarn_emulation_tests zarn_device_tests zarn_gpusieve_tests zarn_tf_barrett96_gs_tests
# Tests that run the real binary over whole bit levels: slow under the sanitizers, and their
# code paths are covered by the other tests in-process. (`make sanitize SAN_EXCLUDE=` runs all.)
SAN_EXCLUDE ?= ^(Run|Faults|User)[./]

.PHONY: clang-test
.PHONY: all deps configure build run test bench bench-all cuda-check cuda-resources ptx-table sanitize fuzz-deps fuzz-build fuzz fuzz-smoke emu-build emu-test emu-tsan ocl-build ocl-test boinc-server boinc-build boinc-test boinc-server-test clean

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

# The same tests with the program built by clang (no benchmarks: nothing of them is tested).
clang-test:
	@CXX=$(CLANG_CXX) tools/install-deps.sh
	@CC=$(CLANG_CC) CXX=$(CLANG_CXX) cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@cd $(CLANG_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

bench: build
	@tools/run-bench.sh $(BUILD)

bench-all: build
	@tools/run-bench.sh $(BUILD) all

# Compiles and links the CUDA build (where nvcc exists) and checks that, without a GPU, its
# start-up ends with the program's own error; then the kernels' resources.
cuda-check: deps
	@CUDA_ARCHS='$(CUDA_CHECK_ARCHS)' JOBS=$(JOBS) tools/cuda-check.sh
	@tools/cuda_resources.py --jobs $(JOBS)
	@mkdir -p $(PTX_DIR) && tools/asm_operands.py --keep $(PTX_DIR)
	@tools/install-deps.sh boinc
	@mkdir -p $(CUDA_BOINC_BUILD)
	@{ cmake -S . -B $(CUDA_BOINC_BUILD) -G "Unix Makefiles" -DZARN_ENABLE_CUDA=ON -DZARN_BOINC=ON -DBUILD_TESTING=OFF \
	     -DZARN_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_CUDA_ARCHITECTURES=$(or $(CUDA_CHECK_ARCHS),80-real) \
	     -DCMAKE_CUDA_COMPILER="$$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)" && \
	   cmake --build $(CUDA_BOINC_BUILD) --target zarn -j $(JOBS); } \
	  >$(CUDA_BOINC_BUILD)/check.log 2>&1 || { cat $(CUDA_BOINC_BUILD)/check.log; echo "cuda-check: FAILED (the CUDA BOINC build does not compile or link)"; exit 1; }
	@if grep -q warning $(CUDA_BOINC_BUILD)/check.log; then cat $(CUDA_BOINC_BUILD)/check.log; echo "cuda-check: FAILED (warnings in the CUDA BOINC build)"; exit 1; fi
	@echo "cuda-check: ok (the CUDA BOINC binary links)"

# No spills, no stack frame in the trial-factoring kernels, at most 128 registers per thread.
cuda-resources:
	@tools/cuda_resources.py

# Static counts from the PTX for sm_89 (tools/ptx_table.py); also written as TSV.
PTX_TABLE_TSV ?= $(BUILD)/ptx_table.tsv
ptx-table:
	@mkdir -p $(dir $(PTX_TABLE_TSV))
	@tools/ptx_table.py --tsv $(PTX_TABLE_TSV)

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

# The CUDA build's kernels (TfFrame with the Barrett arithmetic, SegSieve, the setup kernels)
# compiled for the host, each block's threads emulated (src/device/emulation.h).
emu-build: deps
	@cmake -S . -B $(EMU_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_CUDA_EMULATION=ON -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(EMU_BUILD) -j $(JOBS)

emu-test: emu-build
	@cd $(EMU_BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(EMU_EXCLUDE),-E '$(EMU_EXCLUDE)')

# The PTX for sm_89 (the PTX of sm_75 and sm_90 differs in its .target line only); the
# interpreter's check in the emulation build (its target alone, when emu-test has not built it).
.PHONY: ptx-check
ptx-check: deps
	@cmake -S . -B $(EMU_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_CUDA_EMULATION=ON -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(EMU_BUILD) -j $(JOBS) --target zarn_ptx_check
	@tools/ptx_check.py $(EMU_BUILD) --jobs $(JOBS) --reuse $(PTX_DIR)

emu-tsan: deps
	@cmake -S . -B $(EMU_TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_EMULATION_TSAN=ON -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(EMU_TSAN_BUILD) -j $(JOBS) --target $(EMU_TSAN_TARGETS)
	@cd $(EMU_TSAN_BUILD) && ZARN_HOST_THREADS=$${ZARN_HOST_THREADS:-2} ctest --output-on-failure -j $(EMU_TSAN_JOBS) -R '$(EMU_TSAN_TESTS)'

# The OpenCL build: the kernels compiled by clang to SPIR bitcode and translated to SPIR-V
# (checked by spirv-val), run by PoCL on the processor.
ocl-build: deps
	@tools/install-opencl-deps.sh
	@cmake -S . -B $(OCL_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_ENABLE_OPENCL=ON -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(OCL_BUILD) -j $(JOBS) --target $(OCL_TARGETS)

ocl-test: ocl-build
	@cd $(OCL_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -R '$(OCL_TESTS)'

# BOINC's server and libraries, built once from the source in ../shared/vendor into
# $(BOINC_SERVER) (kept there: a second run reuses it), with what they need (apt-get).
boinc-server:
	@tools/boinc/server/install-server-deps.sh
	@ZARN_BOINC_JOBS=$(JOBS) tools/boinc/server/build-server.sh $(BOINC_SERVER) >/dev/null

# The BOINC build (-DZARN_BOINC=ON) of the host program, linked with BOINC's static libraries
# and libstdc++ and libgcc, its needs checked (the C library alone, GLIBC_2.36 at most), and
# its own tests only (tests/boinc).
boinc-build: boinc-server
	@tools/install-deps.sh
	@cmake -S . -B $(BOINC_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_BOINC=ON -DZARN_BUILD_BENCHMARKS=OFF \
	  -DZARN_BOINC_SOURCE=$(abspath $(BOINC_SERVER))/boinc >/dev/null
	@cmake --build $(BOINC_BUILD) -j $(JOBS) --target zarn zarn_boinc_tests
	@tools/boinc/check-binary.sh $(BOINC_BUILD)/zarn_*_x86_64-pc-linux-gnu

boinc-test: boinc-build
	@cd $(BOINC_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -R '^Boinc'

# A BOINC project on loopback (MariaDB, Apache, BOINC's daemons, two BOINC clients) running a
# batch of zarn work units through to zarn-coverage (as root).
boinc-server-test: boinc-build
	@tests/boinc/server/run.sh $(BOINC_BUILD) $(BOINC_SERVER)/boinc

clean:
	rm -rf $(BUILD) $(CLANG_BUILD) build-cuda $(PTX_DIR) $(SAN_BUILD) $(FUZZ_BUILD) $(EMU_BUILD) $(OCL_BUILD) $(EMU_TSAN_BUILD) $(BOINC_BUILD) $(CUDA_BOINC_BUILD)
