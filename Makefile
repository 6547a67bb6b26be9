# Thin wrapper around CMake; BUILD_DIR lets several builds coexist.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build test demo deps clean install package test-sanitize fuzz lint bench

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The unit and black-box suites on a build with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer. The slow cases (the two-minute readiness
# time-outs, the kubectl release matrix) and the package checks (whose
# dependency list would name the sanitizer runtimes) run in make test only.
SANITIZE_DIR ?= build-sanitize
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORLIX_SANITIZE=ON >/dev/null
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && PYTEST_ADDOPTS='-m "not slow"' \
	  ctest --output-on-failure -j $(JOBS) -E 'e2e\.test_(cluster_never_ready_slow|cluster_kubectl_versions|packaging)$$'

# Every libFuzzer target for FUZZ_SECONDS each (clang 14, its own build dir).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORLIX_FUZZ=ON -DBUILD_TESTING=OFF \
	  -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

# clang-tidy (checks in .clang-tidy) and cppcheck over src/, using the compile
# commands of a configured build directory.
LINT_DIR ?= build-lint
lint: deps
	cmake -S . -B $(LINT_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
	scripts/lint $(LINT_DIR)

# The program's start-up and deployment cost, side by side with a C++ hello
# world and an instant stand-in kubectl (bench/). It informs and never fails
# on a missed goal; BENCH_RUNS sets the repetitions. Not part of make test.
bench:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORLIX_BENCH=ON >/dev/null
	cmake --build $(BUILD_DIR) --target bench -j $(JOBS)

# A full deployment against the simulated cluster of tests/sim, no cluster needed.
demo: build
	BUILD_DIR=$(BUILD_DIR) scripts/demo

# cmake --install takes DESTDIR from the environment, where make puts it.
install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# Leaves yorlix-apm-agent_<version>_<arch>.deb in $(BUILD_DIR).
package: build
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
