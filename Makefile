# Set-up commands: `make demo` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)
GEN := -G Ninja
DEPS := scripts/install-deps
BUILD_DIR ?= build
# Sanitizer builds keep line tables only (-g1): all a sanitizer report needs, at a fraction of
# the compile and link time of full debug information. The code under test is compiled at -Og:
# its units take a third less to compile than at -O1, for a twentieth more ASan test time and a
# sixth more TSan test time, less than the builds save. (Test code is at -O0.)
SAN_FLAGS := "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -Og"
# One release configuration for the -Werror check of `make test` and for the demo, so CI runs the
# demo without another build. The demo needs the helpers' root argument.
RELEASE_DIR := $(BUILD_DIR)/release-check
RELEASE_FLAGS := -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DTESSALY_BUILD_TESTS=OFF -DTESSALY_WERROR=ON -DTESSALY_HELPER_ROOT_ARGUMENT=ON

.PHONY: deps demo test test-asan test-tsan test-release test-time bench build clean format \
        asan-build asan-run tsan-build tsan-run asan-run-beside tsan-run-beside
# The stages of `make test` run one after the other, in the order given (two of them with a
# build beside).
.NOTPARALLEL:

deps:
	@$(DEPS)

build: deps test-release

demo: build
	@scripts/demo $(RELEASE_DIR)

test: deps asan-build asan-run-beside tsan-run-beside

# The test runs wait on the programs they start more than they compute, so the build the next
# stage needs runs beside them at the lowest priority (scripts/beside) and takes what they leave
# idle: the TSan build beside the ASan tests, the release build beside the TSan tests.
asan-run-beside:
	@scripts/beside $(BUILD_DIR)/tsan-build.log $(MAKE) --no-print-directory tsan-build -- \
	  $(MAKE) --no-print-directory asan-run

tsan-run-beside:
	@scripts/beside $(BUILD_DIR)/release-build.log $(MAKE) --no-print-directory test-release -- \
	  $(MAKE) --no-print-directory tsan-run

test-asan: asan-build asan-run

asan-build:
	@cmake -S . -B $(BUILD_DIR)/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug $(SAN_FLAGS) -DTESSALY_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD_DIR)/asan -j $(JOBS)

asan-run:
	@cd $(BUILD_DIR)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:handle_sigill=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE concurrency
	@cd $(BUILD_DIR)/asan && ASAN_OPTIONS=detect_leaks=1:handle_sigill=1 ctest --output-on-failure -j $(JOBS) -L concurrency

test-tsan: tsan-build tsan-run

tsan-build:
	@cmake -S . -B $(BUILD_DIR)/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug $(SAN_FLAGS) -DTESSALY_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD_DIR)/tsan -j $(JOBS) --target concurrency_tests

tsan-run:
	@cd $(BUILD_DIR)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrency

# The release configuration at -O2 must build without a warning.
test-release:
	@cmake -S . -B $(RELEASE_DIR) $(GEN) $(RELEASE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# CPU (user + system) and wall seconds of each stage of a clean `make test` and of the demo,
# built in a fresh folder without a compiler cache.
test-time: deps
	@scripts/test-time $(JOBS)

bench: deps
	@cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=ON \
	  -DTESSALY_HELPER_ROOT_ARGUMENT=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@scripts/bench build/bench

format:
	@command -v clang-format >/dev/null || { echo "make format: clang-format is missing;" \
	  "make deps installs it (Debian package clang-format)" >&2; exit 1; }
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
