# quorvex: the two commands of the README, plus the developer targets.
#   make demo   install deps, configure, build, run the demo on both wares
#   make test   install deps, configure, build, run every test suite
#               (unit + package, AddressSanitizer/UBSan, ThreadSanitizer, fuzz smoke)
# Long runs, outside make test:
#   make soak                          demo graph for 1,000,000 steps per ware, 1,000 runner lives
#   make fuzz-smoke FUZZ_SECONDS=3600  every fuzz target for an hour each

# No "Entering directory" lines from this make, nor from the build's own
# makes (they take MAKEFLAGS from here); the build's progress lines stay.
MAKEFLAGS += --no-print-directory

JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
BUILD     ?= build
CMAKE_FLAGS ?=
CTEST     = ctest --output-on-failure -j $(JOBS) --timeout 900

# A configure that fails or is interrupted leaves no CMakeCache.txt behind
# (each configure rule removes it on failure, and make removes the target of
# an interrupted rule), so the next make configures again instead of
# building from a half-made build directory.
.DELETE_ON_ERROR:
# A build directory left without its build system by an older failed
# configure configures again too.
unconfigured = $(if $(wildcard $(1)/Makefile $(1)/build.ninja),,FORCE)
FORCE:

.PHONY: FORCE all deps configure build demo test unit test-asan test-tsan bench fuzz fuzz-smoke soak clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/CMakeCache.txt: $(call unconfigured,$(BUILD)) | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_WERROR=ON $(CMAKE_FLAGS) \
	  || { rm -f $@; exit 1; }

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The tool's demo once it has one, the example program until then.
demo: build
	@if [ -x $(BUILD)/tools/quorvex ] && $(BUILD)/tools/quorvex demo --help >/dev/null 2>&1; then \
	  $(BUILD)/tools/quorvex demo; \
	else $(BUILD)/examples/quorvex_demo; fi

# Unit suites and the installed-package check on the normal build.
unit: build
	cd $(BUILD) && $(CTEST)

test: unit test-asan test-tsan fuzz-smoke

build-asan/CMakeCache.txt: $(call unconfigured,build-asan) | deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_WERROR=ON \
	  -DQUORVEX_SANITIZE=address,undefined -DQUORVEX_BUILD_BENCH=OFF $(CMAKE_FLAGS) \
	  || { rm -f $@; exit 1; }

test-asan: deps build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) -LE package

build-tsan/CMakeCache.txt: $(call unconfigured,build-tsan) | deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_WERROR=ON \
	  -DQUORVEX_SANITIZE=thread -DQUORVEX_BUILD_BENCH=OFF $(CMAKE_FLAGS) \
	  || { rm -f $@; exit 1; }

test-tsan: deps build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 QUORVEX_TSAN=1 $(CTEST) -L threads

build-release/CMakeCache.txt: $(call unconfigured,build-release) | deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS) \
	  || { rm -f $@; exit 1; }

bench: deps build-release/CMakeCache.txt
	cmake --build build-release -j $(JOBS)
	@if [ -x scripts/run-bench ]; then bash scripts/run-bench build-release; \
	else for b in build-release/bench/bench_*; do [ -x $$b ] && $$b; done; fi

build-fuzz/CMakeCache.txt: $(call unconfigured,build-fuzz) | deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEX_BUILD_FUZZ=ON -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF \
	  -DQUORVEX_SANITIZE=address,undefined $(CMAKE_FLAGS) \
	  || { rm -f $@; exit 1; }

# Configuring again picks up fuzz/ in a build-fuzz made before it existed.
fuzz: deps build-fuzz/CMakeCache.txt
	@if [ -f fuzz/CMakeLists.txt ]; then cmake -S . -B build-fuzz >/dev/null && \
	  cmake --build build-fuzz -j $(JOBS) --target fuzz_all; fi

# Bounded runs of every fuzz target on its seed corpus.
FUZZ_SECONDS ?= 30
fuzz-smoke: fuzz
	@if [ -x scripts/fuzz-smoke ]; then bash scripts/fuzz-smoke build-fuzz $(FUZZ_SECONDS); \
	else echo "fuzz-smoke: no fuzz targets yet"; fi

# Long runs, not part of make test: the demo graph for SOAK_STEPS steps on
# each ware (resident memory at the start and the end), then SOAK_CYCLES
# runner create/load/execute/destroy cycles (device memory and thread count
# at the start and the end), on the release build.
SOAK_STEPS  ?= 1000000
SOAK_CYCLES ?= 1000
soak: deps build-release/CMakeCache.txt
	cmake --build build-release -j $(JOBS) --target soak_runner
	build-release/bench/soak_runner $(SOAK_STEPS) $(SOAK_CYCLES)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-release build-fuzz
