# The two set-up commands: `make run` runs keytick, `make test` runs the tests. Each installs
# the Debian packages it needs first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors in CI, where CI=true.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)
CTEST = ctest --output-on-failure --timeout 120 -j $(JOBS)

.PHONY: all run test sanitize tsan clean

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

# The tests that run more than one thread: the buffered source's listener, the terminal
# source's wake-ups, the cancellation scope, the interrupt watcher, and the whole program.
TSAN_TESTS = ^(Buffered|Keyboard|Scope|Interrupt|Ticker|Lifecycle|TerminalProgram)

tsan:
	@bash scripts/setup.sh test
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DKEYTICK_USE_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -R '$(TSAN_TESTS)'

clean:
	rm -rf build build-asan build-tsan

FORCE:
