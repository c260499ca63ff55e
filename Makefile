# Korvan for developers: every set-up step is here (./run and ./test install make first, then
# call this file).
#   make run      build and start Korvan on the simulated station
#   make test     build and run every test; with CI set also the sanitizer build and the fuzzers
#   make install  korvan and korvan-station (stripped), their manual pages, tamo(3), the
#                 README and the library's manual under PREFIX (default /usr/local); DESTDIR
#                 puts the tree under a staging folder; make install-debug keeps the symbols
#   make uninstall  removes what the last make install put there
#   make package  a Debian package (build/korvan_<version>_<arch>.deb)
#   make bench    the performance figures against their limits
#   make fuzz     every fuzz target for FUZZ_SECONDS each
BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
WERROR   ?= $(if $(CI),ON,OFF)
PREFIX   ?= /usr/local
# man-db renders the manual pages in their test; dpkg (in every Debian) unpacks the package's.
# dpkg-dev's dpkg-shlibdeps gives the package its versioned dependencies; lintian checks the
# package in its test; the network transports' tests run a real ser2net, and iproute2's tc drops
# packets in a network namespace of the test's own; clang-tidy checks the sources in its test.
PACKAGES := cmake g++ make pkg-config libgtest-dev libncurses-dev tmux python3 man-db clang-format \
            dpkg-dev lintian ser2net iproute2 clang-tidy
BENCH_PACKAGES := libbenchmark-dev python3-pyte
FUZZ_PACKAGES  := clang libclang-rt-14-dev

.PHONY: all deps build run test unit-test sanitize bench fuzz clean install install-debug \
        uninstall package

all: build

deps:
	@scripts/install-deps.sh $(PACKAGES)

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DKORVAN_WERROR=$(WERROR)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Started in the checkout, so its KORVAN.PRO stays there (make clean removes only the build).
run: build
	$(BUILD)/korvan SIM:U SIM:U

# cmake --install takes DESTDIR from the environment. install strips the programs;
# install-debug keeps their symbols (so does the build tree); uninstall removes what the last
# install put there.
install: build
	scripts/install.sh install $(BUILD) $(PREFIX)

install-debug: build
	scripts/install.sh install-debug $(BUILD) $(PREFIX)

uninstall:
	scripts/install.sh uninstall $(BUILD)

package: build
	cd $(BUILD) && cpack -G DEB

# In CI the tests also run under AddressSanitizer and UBSan, and every fuzz target runs briefly.
test: unit-test $(if $(CI),sanitize ci-fuzz)

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Tests built with AddressSanitizer and UndefinedBehaviorSanitizer, in their own build dir.
ASAN_BUILD ?= build-asan
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DKORVAN_SANITIZE=ON -DKORVAN_WERROR=$(WERROR) \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-*

# Benchmarks: the Google Benchmark program from bench/bench_*.cpp, then the harness that runs
# the whole program and prints each figure next to its limit.
BENCH_BUILD ?= build-bench
bench: deps
	@scripts/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_BUILD) -DKORVAN_BENCH=ON -DKORVAN_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DKORVAN_WERROR=$(WERROR)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	/usr/bin/python3 bench/harness.py --build $(BENCH_BUILD)

# Fuzz targets under clang with libFuzzer; FUZZ_SECONDS each, FUZZ_JOBS at a time, each from
# its seeds (fuzz/seeds/<target>/, read only) with its dictionary (fuzz/dicts/<target>.dict).
# A crash, a leak or a timeout in any of them fails the run; its input is kept in the build dir.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= $(JOBS)
fuzz: deps
	@scripts/install-deps.sh $(FUZZ_PACKAGES)
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF \
	  -DKORVAN_WERROR=$(WERROR) \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined \
	  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; mkdir -p $(FUZZ_BUILD)/runs; \
	targets=$$(find $(FUZZ_BUILD)/fuzz -maxdepth 1 -name 'fuzz_*' -type f -perm -u+x | sort); \
	[ -n "$$targets" ] || { echo "no fuzz targets built"; exit 0; }; \
	echo "$$targets" | xargs -P $(FUZZ_JOBS) -I{} sh -c '\
	  n=$$(basename {}); d=$(FUZZ_BUILD)/runs/$$n; mkdir -p $$d/corpus; \
	  dict=; [ -f fuzz/dicts/$$n.dict ] && dict=-dict=fuzz/dicts/$$n.dict; \
	  seeds=; [ -d fuzz/seeds/$$n ] && seeds=fuzz/seeds/$$n; \
	  if {} -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 $$dict \
	       -artifact_prefix=$$d/ $$d/corpus $$seeds >$$d/log 2>&1; \
	  then echo "fuzz $$n: ok, $$(grep -o "Done [0-9]* runs" $$d/log | tail -n 1), $$(ls $$d/corpus | wc -l) inputs kept"; \
	  else echo "fuzz $$n: FAILED (log $$d/log)"; tail -n 30 $$d/log; exit 255; fi'

.PHONY: ci-fuzz
ci-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=20
