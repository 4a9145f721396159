# Thin front end over the CMake presets.  `make` builds build/bin/*,
# `make check` installs what the tests need (as root), builds and runs them.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build check check-sanitize demo deps clean

all: build

build:
	cmake --preset debug $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset debug -j $(JOBS)

deps:
	@bash scripts/install-deps.sh

check: deps
	cmake --preset debug -DPARTKIT_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

check-sanitize: deps
	cmake --preset asan-ubsan -DPARTKIT_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset asan-ubsan -j $(JOBS)
	ctest --preset asan-ubsan -j $(JOBS)

demo: deps build
	@bash scripts/demo.sh build

clean:
	rm -rf build build-asan build-release
