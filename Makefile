# Thin front end over the CMake presets.  `make` builds build/bin/*,
# `make check` installs what the tests need (as root), builds and runs them.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# make fuzz: FUZZ_SECONDS is the total for all six targets (FUZZ_JOBS run at
# once); make fuzz-smoke runs each for a few seconds.
FUZZ_SECONDS ?= 240
FUZZ_JOBS ?= 1
FUZZ_FLAGS ?=

.PHONY: all build check check-sanitize check-valgrind demo deps deps-fuzz fuzz fuzz-smoke bench clean release install package check-package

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

# The tools' process tests, with every run of blockverify and sigverify under
# valgrind (scripts/valgrind-tool.sh): an invalid access, a leak or a
# descriptor left open fails the test that ran it.
VALGRIND_TESTS = blockverify_test blockverify_robustness_test sigverify_test

check-valgrind: deps
	@bash scripts/install-deps.sh valgrind
	cmake --preset debug -DPARTKIT_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset debug -j $(JOBS) --target blockverify sigverify $(VALGRIND_TESTS)
	@for t in $(VALGRIND_TESTS); do \
	  echo "== $$t (tools under valgrind)"; \
	  PARTKIT_TOOL_WRAPPER=$(CURDIR)/scripts/valgrind-tool.sh build/bin/$$t --gtest_brief=1 || exit 1; \
	done

fuzz: deps-fuzz
	cmake --preset fuzz $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_FLAGS="$(FUZZ_FLAGS)" bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

# A fixed seed keeps the smoke run's inputs the same from run to run.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=30 FUZZ_FLAGS=-seed=1

deps-fuzz:
	@bash scripts/install-deps.sh clang-14 libclang-rt-14-dev

# `make bench` measures blockverify against the in-memory hashing limit and
# its peers (BENCH_SIZE, BENCH_RUNS, BENCH_COLD_RUNS: see bench/run_bench.sh);
# the table lands in build/bench/report.md.
bench:
	@bash scripts/install-deps.sh --bench
	cmake --preset debug -DPARTKIT_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset debug -j $(JOBS) --target blockverify make_bench_image hash_limit hash_bench
	-cmake --build --preset debug -j $(JOBS) --target sigverify 2>/dev/null
	bash bench/run_bench.sh build
	build/bin/hash_bench --benchmark_min_time=0.2 | tee build/bench/hash_bench.txt

# `make install` installs an optimised build (preset "release") under
# PREFIX (default /usr/local), staged below DESTDIR when that is set.
PREFIX ?= /usr/local

release:
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release -j $(JOBS)

install: release
	DESTDIR="$(DESTDIR)" cmake --install build-release --prefix "$(PREFIX)"

# `make package` makes build-release/partkit_<version>_<arch>.deb;
# `make check-package` installs it with dpkg in a throwaway root and runs it.
package: deps release
	cd build-release && cpack -G DEB

check-package: package build
	bash tests/install/package_test.sh . build "$$(ls -t build-release/partkit_*.deb | head -n 1)"

demo: deps build
	@bash scripts/demo.sh build

clean:
	rm -rf build build-asan build-release build-fuzz
