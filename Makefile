# Thin wrapper over CMake. `make check` and `make demo` are the two commands for a new machine.
JOBS ?= $(shell nproc)
CHECK_DIR := build/check
RELEASE_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps check build-check demo build-release bench fuzz format clean

deps:
	@bash scripts/install-deps

build-check: deps
	@# Line tables are all the sanitizers' reports need; full debug info would cost a quarter of the build.
	@cmake -S . -B $(CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAL_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
	@cmake --build $(CHECK_DIR) -j $(JOBS)

check: build-check
	@cd $(CHECK_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

build-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

demo: build-release
	@bash scripts/demo $(RELEASE_DIR)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAL_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/run-benches build/bench

fuzz:
	@bash scripts/install-deps scripts/packages-extra/fuzz.txt
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target tal_fuzzers
	@bash scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZERS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
