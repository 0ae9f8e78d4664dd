# The two set-up commands: `make run` runs keytick, `make test` runs the tests. Each installs
# the Debian packages it needs first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors in CI, where CI=true.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR)
CTEST = ctest --output-on-failure --timeout 120 -j $(JOBS)

.PHONY: all run test test-debian13 portable sanitize tsan bench fuzz install package clean

all: build/keytick

# The install prefix is compiled in: keytick looks for its modules under it.
PREFIX ?= /usr/local
build/keytick: FORCE
	@bash scripts/setup.sh run
	cmake -S . -B build $(CMAKE_FLAGS) -DKEYTICK_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	cmake --build build -j $(JOBS) --target keytick

run: build/keytick
	./build/keytick

test:
	@bash scripts/setup.sh test
	cmake -S . -B build $(CMAKE_FLAGS) -DKEYTICK_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)
	cd build && $(CTEST)

# The README's test command in a fresh Debian 13 root (debootstrap, made once per machine and
# copied anew for each run), where the layers only Debian 13 has (EI, Mir) are built and tested.
# Runs the committed HEAD, as root (sudo when not).
test-debian13:
	bash scripts/fresh_root.sh trixie 'make test'

# The whole suite on the variants a system without Linux's extras takes (macOS's): select, a
# condition variable, no timer slack, no close_range, no /proc.
portable:
	@bash scripts/setup.sh test
	cmake -S . -B build-portable $(CMAKE_FLAGS) -DKEYTICK_PORTABLE=ON >/dev/null
	cmake --build build-portable -j $(JOBS)
	cd build-portable && $(CTEST)

sanitize:
	@bash scripts/setup.sh test
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DKEYTICK_USE_ASAN=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST)

# The tests that run more than one thread: the buffered source's listener, the terminal
# source's reader and wake-ups, the cancellation scope, the interrupt watcher, the steps of a
# suspension, the waits on standard error and on files, the cut of a blocked write, the watcher of a
# key-event connection being made (KeyboardDevice, WaylandServer, KWin that does not answer), the
# watcher of GNOME's session bus (MutterTest, GnomeBus), the EI layer's watcher (KwinEiTest,
# EiPeerTest), and the whole program (stop signals and Ctrl-Z with key events too, and the
# guardian that a killed keytick leaves, on X11 and on Mir).
TSAN_TESTS = ^(Buffered|Keyboard|Scope|Interrupt|Ticker|Lifecycle|TerminalProgram|Suspend|Outlet|CutShort|StandardError|ReadFile|YamlFiles\.AStop|XServerTest\.(EveryStop|CtrlZ)|KwinTest\.(EveryStop|CtrlZ|Interrupt)|GuardianTest\.(Orderly|Crash)|MirTest\.(Orderly|Kill)|WaylandServer|MutterTest\.(StopSignals|LostMutter)|GnomeBus|KwinEiTest\.(StopLifts|CtrlZ|LostCompositor)|EiPeerTest)

tsan:
	@bash scripts/setup.sh test
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DKEYTICK_USE_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -R '$(TSAN_TESTS)'

# keytick beside a minimal tick loop at several intervals, and each key-event layer beside the
# same events through its library alone; prints the tables (README, Benchmarks).
bench:
	@bash scripts/setup.sh bench
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DKEYTICK_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS) --target keytick_bench
	./build-bench/keytick_bench $(BENCH_FLAGS)

# Each fuzz target for FUZZ_SECONDS (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/), starting from its seeds in fuzz/corpus/ and the
# inputs it once failed on in fuzz/regressions/. What it learns stays in build-fuzz/corpus/; a
# failing input is written to build-fuzz/<target>-crash-... and ends the run.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = duration weights remap
fuzz:
	@bash scripts/setup.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DKEYTICK_FUZZ=ON -DKEYTICK_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "fuzz $$t for $(FUZZ_SECONDS) s"; \
	  ./build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=build-fuzz/$$t- build-fuzz/corpus/$$t \
	    fuzz/corpus/$$t $$(test -d fuzz/regressions/$$t && echo fuzz/regressions/$$t) \
	    2>build-fuzz/$$t.log || { tail -n 60 build-fuzz/$$t.log; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' build-fuzz/$$t.log; \
	done

# The program, its modules, its manual page and its documents under PREFIX, below DESTDIR
# when given.
install: build/keytick
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# build-package/keytick_<version>_<arch>.deb, built with the shared C++ runtime as a distribution
# wants and with Debian's hardening flags.
PACKAGE_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@bash scripts/setup.sh package
	cmake -S . -B build-package $(CMAKE_FLAGS) -DKEYTICK_TESTS=OFF -DKEYTICK_STATIC_RUNTIME=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$($(PACKAGE_FLAGS) CPPFLAGS) $$($(PACKAGE_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(PACKAGE_FLAGS) LDFLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$($(PACKAGE_FLAGS) LDFLAGS)" >/dev/null
	cmake --build build-package -j $(JOBS) --target keytick
	cd build-package && cpack -G DEB
	@ls build-package/keytick_*.deb

clean:
	rm -rf build build-portable build-asan build-tsan build-bench build-fuzz build-package

FORCE:
