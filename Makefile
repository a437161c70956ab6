# Set-up commands: `make demo` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)
GEN := -G Ninja
DEPS := scripts/install-deps

.PHONY: deps demo test test-asan test-tsan bench build clean format

deps:
	@$(DEPS)

build: deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_TESTS=OFF \
	  -DTESSALY_HELPER_ROOT_ARGUMENT=ON >/dev/null
	@cmake --build build/release -j $(JOBS)

demo: build
	@scripts/demo build/release

test: deps test-asan test-tsan

test-asan:
	@cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DTESSALY_SANITIZE=address,undefined >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE concurrency
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L concurrency

test-tsan:
	@cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DTESSALY_SANITIZE=thread >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target concurrency_tests
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrency

bench: deps
	@scripts/install-deps --bench hyperfine
	@cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_TESTS=OFF -DTESSALY_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@scripts/bench build/bench

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
