# Thin wrapper around CMake; BUILD_DIR lets several builds coexist.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all build test demo deps clean install package

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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
