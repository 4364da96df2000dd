# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo asan clean format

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
# tests name the GTK, fontconfig and WebKit start-up allocations in a suppressions file.
asan:
	$(MAKE) build PRESET=asan
	cd build/asan && PLOVIK_ALLOW_SOFTWARE_GPU=1 ctest --output-on-failure -j $(JOBS) --timeout 900 -LE 'gpu|shell'
	cd build/asan && LSAN_OPTIONS=suppressions=$(CURDIR)/platform/webview/testing/lsan-shell.supp ctest --output-on-failure -j $(JOBS) --timeout 900 -L shell
	cd build/asan && PLOVIK_ALLOW_SOFTWARE_GPU=1 ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $(JOBS) --timeout 900 -L gpu

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
