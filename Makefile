# Thin wrapper around CMake; BUILD_DIR lets several builds coexist.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test demo deps clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
