# The two set-up commands: `make run` runs keytick, `make test` runs the tests. Each installs
# the Debian packages it needs first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors in CI, where CI=true.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)
CTEST = ctest --output-on-failure --timeout 120 -j $(JOBS)

.PHONY: all run test sanitize tsan bench clean

all: build/keytick

build/keytick: FORCE
	@bash scripts/setup.sh run
	cmake -S . -B build $(CMAKE_FLAGS) -DKEYTICK_TESTS=OFF >/dev/null
	cmake --build build -j $(JOBS) --target keytick

run: build/keytick
	./build/keytick

test:
	@bash scripts/setup.sh test
	cmake -S . -B build $(CMAKE_FLAGS) -DKEYTICK_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

sanitize:
	@bash scripts/setup.sh test
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DKEYTICK_USE_ASAN=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST)

# keytick beside a minimal tick loop at several intervals; prints the table (README, Benchmarks).
bench:
	@bash scripts/setup.sh run
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DKEYTICK_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS) --target keytick_bench
	./build-bench/keytick_bench $(BENCH_FLAGS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

FORCE:
