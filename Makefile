# Thin wrapper around CMake; BUILD_DIR lets several builds coexist.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

# The program and its manual page; the test suites only come with make test.
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
BUILD_PROGRAM = cmake --build $(BUILD_DIR) -j $(JOBS) --target yorlix-apm-agent yorlix-apm-agent-docs

.PHONY: all build test demo deps clean install package test-sanitize test-busy fuzz lint bench fresh-check

all: build

build:
	$(CONFIGURE)
	$(BUILD_PROGRAM)

# Every package the test, sanitizer, busy-machine, fuzz, lint and fresh-check targets need;
# make release installs its larger group itself (scripts/install-deps).
deps:
	scripts/install-deps test

# Turns on the suites and -Werror for BUILD_DIR; they stay on for later builds there.
test: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DYORLIX_WERROR=ON >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The unit and black-box suites on a build with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer. The slow cases (the readiness time-outs on
# libfaketime's sped-up clock, the kubectl release matrix) and the package checks (whose
# dependency list would name the sanitizer runtimes) run in make test only.
SANITIZE_DIR ?= build-sanitize
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORLIX_SANITIZE=ON \
	  -DBUILD_TESTING=ON -DYORLIX_WERROR=ON >/dev/null
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS) -LE 'slow|package'

# The suites while stress-ng keeps every core busy (scripts/test-busy): the
# suites without the slow cases BUSY_RUNS times (3) on BUILD_DIR and once on
# SANITIZE_DIR, then all of make test's once. A test that fails only here
# assumes a speed. Not part of CI.
test-busy: deps
	BUILD_DIR=$(BUILD_DIR) SANITIZE_DIR=$(SANITIZE_DIR) JOBS=$(JOBS) scripts/test-busy

# Every libFuzzer target for FUZZ_SECONDS each (clang 16 with libc++, its own build dir).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORLIX_FUZZ=ON -DBUILD_TESTING=OFF -DYORLIX_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

# clang-tidy (checks in .clang-tidy), the folder graph and cppcheck over src/,
# using the compile commands of a build directory configured for clang 16
# with libc++ (scripts/lint says why).
LINT_DIR ?= build-lint
lint: deps
	cmake -S . -B $(LINT_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DYORLIX_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ >/dev/null
	scripts/lint $(LINT_DIR)

# The program's start-up and deployment cost, side by side with a C++ hello
# world and an instant stand-in kubectl (bench/). It informs and never fails
# on a missed goal; BENCH_RUNS sets the repetitions. Not part of make test.
bench:
	scripts/install-deps build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORLIX_BENCH=ON >/dev/null
	cmake --build $(BUILD_DIR) --target bench -j $(JOBS)

# A full deployment against the simulated cluster of tests/sim, no cluster
# needed. Installs only what the build and the simulation need.
demo:
	scripts/install-deps demo
	$(CONFIGURE)
	$(BUILD_PROGRAM)
	BUILD_DIR=$(BUILD_DIR) scripts/demo

# The README's two commands on a bare Debian 12 root, as a new user runs them
# (scripts/fresh-check). Needs root and the Debian mirror; not part of make test.
# With DEBIAN_ROOTS_CACHE set (.ci/run does), it and compat-check start from
# copies of one pristine root per Debian release kept there.
fresh-check:
	scripts/install-deps fresh-check
	scripts/fresh-check

# The program with this machine's kubectl and with Debian's 1.20 against a
# real Kubernetes 1.20 control plane on 127.0.0.1 (tests/cluster): API server,
# controllers and scheduler built from Debian's source package by
# scripts/control-plane-build (cached in CONTROL_PLANE_CACHE after the first
# run), Debian's etcd, and a kubelet stand-in of our own. Needs root for the
# first build; not part of make test.
CLUSTER_CHECK_TMP = $(BUILD_DIR)/cluster-check
.PHONY: cluster-check
cluster-check: deps
	scripts/control-plane-build
	$(CONFIGURE)
	$(BUILD_PROGRAM)
	scripts/debian-kubectl $(BUILD_DIR)/debian-kubectl
	cd tests/cluster && YORLIX_BINARY=$(abspath $(BUILD_DIR))/yorlix-apm-agent \
	  YORLIX_CONTROL_PLANE_BIN="$$(../../scripts/control-plane-build --dir)" \
	  YORLIX_KUBECTL_RELEASES=$(abspath $(BUILD_DIR))/debian-kubectl \
	  /usr/bin/python3 -m pytest -q -rsx -p no:cacheprovider --basetemp=$(abspath $(CLUSTER_CHECK_TMP)) .

# cmake --install takes DESTDIR from the environment, where make puts it.
install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# Leaves yorlix-apm-agent_<version>_<arch>.deb in $(BUILD_DIR).
package: build
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# The release: for amd64 and arm64 (against Debian 11's C library) the
# program with the C++ runtime linked in, alone and in a .deb, an RPM and a
# tarball, and SHA256SUMS, in RELEASE_DIR once their checks (tests/release)
# have passed. See "Releases" in the README.
RELEASE_DIR ?= build/release
.PHONY: release release-check release-arm64-check
release:
	scripts/install-deps release
	RELEASE_DIR=$(RELEASE_DIR) JOBS=$(JOBS) scripts/release

# The checks of RELEASE_DIR's artifacts, then the claim that two runs on one
# commit give the same bytes: a second build in work folders of its own,
# outside the source tree, compared with RELEASE_DIR file by file.
release-check:
	RELEASE_DIR=$(RELEASE_DIR) /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/release
	RELEASE_DIR=$(RELEASE_DIR) JOBS=$(JOBS) scripts/release-rebuild-check

# The arm64 program of RELEASE_DIR's tarball under qemu-user: the command-line,
# deployment and key-exchange suites, as make test runs them on amd64.
release-arm64-check:
	RELEASE_DIR=$(RELEASE_DIR) scripts/release-arm64-check

# RELEASE_DIR's amd64 package and program in bare Debian 11, 12 and 13 roots:
# the installation without recommends (no libcurl), the shells' completion,
# the command-line and deployment suites and a key exchange's line naming
# what to install, then with the release's libcurl4 the key-exchange suite
# (scripts/compat-check). Needs root and the Debian mirror.
.PHONY: compat-check
compat-check:
	scripts/install-deps compat-check
	RELEASE_DIR=$(RELEASE_DIR) scripts/compat-check
