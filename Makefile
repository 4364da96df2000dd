# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo asan tsan fuzz clean format

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test, all labels. GPU tests run on Mesa's software Vulkan device.
test: build
	cd $(BUILD_DIR) && PLOVIK_ALLOW_SOFTWARE_GPU=1 ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	bash scripts/demo.sh $(BUILD_DIR)

# Mesa's software Vulkan driver leaks a little inside a module it has unloaded by the time
# LeakSanitizer reports (no name to suppress), so GPU tests run without leak detection. Shell
# tests name the GTK, fontconfig and WebKit start-up allocations in a suppressions file, and the one
# vptr check that JavaScriptCore's RTTI-less objects trip in a shared inline function.
asan:
	$(MAKE) build PRESET=asan
	cd build/asan && PLOVIK_ALLOW_SOFTWARE_GPU=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -LE 'gpu|shell'
	cd build/asan && LSAN_OPTIONS=suppressions=$(CURDIR)/platform/webview/testing/lsan-shell.supp \
	  UBSAN_OPTIONS=suppressions=$(CURDIR)/platform/webview/testing/ubsan-shell.supp ctest --output-on-failure -j $(JOBS) --timeout 900 -L shell
	cd build/asan && PLOVIK_ALLOW_SOFTWARE_GPU=1 ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) --timeout 900 -L gpu

# The tests of code that runs threads (label "threads") under ThreadSanitizer, then once more on
# a single CPU, where a missed wake-up shows as a hang rather than a delay. FFmpeg and Mesa are not
# built with it: tools/tsan/suppressions.txt leaves out what happens inside them.
TSAN_OPTIONS_ALL := halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tools/tsan/suppressions.txt
tsan:
	$(MAKE) build PRESET=tsan
	cd build/tsan && PLOVIK_ALLOW_SOFTWARE_GPU=1 TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 2400 -L threads
	cd build/tsan && PLOVIK_ALLOW_SOFTWARE_GPU=1 TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" \
	  taskset -c 0 ctest --output-on-failure --timeout 2400 -L threads

# Each fuzz target for FUZZ_SECONDS (default 60) under AFL++ with ASan and UBSan, seeded from the
# test documents; findings land in build/fuzz/runs/<target>/default/crashes. Not part of `test`.
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/install-deps.sh --fuzz
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target plovik_fuzz
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
