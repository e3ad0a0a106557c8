# make run   install what is missing, build the client and its tools (no test
#            or benchmark program), start the client Quorvel
# make build install what is missing, build the client and its tools
# make bench build everything and run the benchmarks, pinned (see BENCH_CPU below)
# make test  install what is missing, build and run the whole suite:
#            the normal build, AddressSanitizer + UndefinedBehaviorSanitizer,
#            ThreadSanitizer over the threaded suites, and every fuzz target
#            for FUZZ_TEST_SECONDS (30) under ASan + UBSan.
# make fuzz  run every fuzz target for FUZZ_SECONDS (60), keeping the corpora
#            in build/fuzz/corpus; make fuzz-coverage reports the source
#            coverage of those corpora (build/fuzzcov).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
CTEST := ctest --output-on-failure --no-tests=error -j$(JOBS)
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 30
# The fuzz builds need clang; CI and the other builds stay on the default compiler.
FUZZ_CMAKE := CC=clang CXX=clang++ cmake -S . $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS ?= detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
# Leaks inside GTK, fontconfig, SDL and the graphics drivers are theirs, not
# ours: the suppressions name only those libraries.
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build run test test-release test-asan test-tsan test-fuzz fuzz fuzz-build \
	fuzz-coverage bench format clean

all: build

deps:
	@tools/install-deps

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
build/asan/build.ninja:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=address
build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=thread
build/fuzz/build.ninja:
	$(FUZZ_CMAKE) -B build/fuzz -DQUORVEL_SANITIZE=fuzz
build/fuzzcov/build.ninja:
	$(FUZZ_CMAKE) -B build/fuzzcov -DQUORVEL_SANITIZE=fuzz-coverage

build: deps build/release/build.ninja
	cmake --build build/release -j$(JOBS) --target quorvel-apps

run: build
	./build/release/src/Quorvel

test: deps
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz

test-release: build/release/build.ninja
	cmake --build build/release -j$(JOBS)
	cd build/release && $(CTEST)

test-asan: build/asan/build.ninja
	cmake --build build/asan -j$(JOBS)
	cd build/asan && $(CTEST)

test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && $(CTEST) -L threaded

fuzz-build: build/fuzz/build.ninja
	cmake --build build/fuzz -j$(JOBS)

test-fuzz: fuzz-build
	tools/run-fuzz --fresh build/fuzz $(FUZZ_TEST_SECONDS)

fuzz: deps fuzz-build
	tools/run-fuzz build/fuzz $(FUZZ_SECONDS)

fuzz-coverage: build/fuzzcov/build.ninja
	cmake --build build/fuzzcov -j$(JOBS)
	tools/fuzz-coverage build/fuzzcov build/fuzz/corpus

# Benchmarks run pinned to one core (BENCH_CPU, the last by default) so that
# the figures do not wander with the scheduler; the side-by-side programs
# (*Peer_bench) end with a table of ratios against their peers. The logger's
# and the workers' programs run a second time over BENCH_CPUS, where threads
# meet on several cores.
BENCH_CPU ?= $(shell echo $$(( $$(nproc) - 1 )))
BENCH_CPUS ?= $(shell n=$$(nproc); echo $$(( n > 4 ? n - 4 : 0 )))-$(BENCH_CPU)
BENCH_PIN = $(shell command -v taskset >/dev/null && echo taskset -c)

bench: deps build/release/build.ninja
	cmake --build build/release -j$(JOBS)
	@for b in build/release/bench/*_bench; do \
	  echo "== $$b (cpu $(BENCH_CPU))"; $(BENCH_PIN) $(if $(BENCH_PIN),$(BENCH_CPU)) $$b; done
	@for b in build/release/bench/SDLogPeer_bench build/release/bench/SDQueuePeer_bench; do \
	  echo "== $$b (cpus $(BENCH_CPUS))"; $(BENCH_PIN) $(if $(BENCH_PIN),$(BENCH_CPUS)) $$b; done
	@echo "== bench/e2e-bench (the whole chain through the lossy relay)"; bench/e2e-bench

format:
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
