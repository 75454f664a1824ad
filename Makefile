# Developer entry points. `make run` and `make test` are the two set-up commands.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps configure build run test bench test-asan test-tsan check-clang format clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

# $(BUILD)/.build-time keeps the wall time of the last build that compiled something; an
# up-to-date tree leaves it alone, and so does `make run` (its build is not the one measured).
RECORD_BUILD_TIME ?= 1

build: configure
	@start=$$(date +%s); log=$(BUILD)/.ninja_log; \
	  before=$$(stat -c %s $$log 2>/dev/null || echo 0); \
	  cmake --build $(BUILD) -j $(JOBS); rc=$$?; \
	  line="build wall time: $$(( $$(date +%s) - start )) s"; \
	  built=$$(tail -c +$$((before + 1)) $$log 2>/dev/null | grep -vc 'cmake\.verify_globs'); \
	  if [ "$(RECORD_BUILD_TIME)" = 1 ] && [ "$${built:-0}" -gt 0 ]; then \
	    echo "$$line" | tee $(BUILD)/.build-time; \
	  else echo "$$line"; fi; exit $$rc

run: RECORD_BUILD_TIME = 0
run: build
	@if [ -x $(BUILD)/cli/zolvex-cli ]; then \
	  exec $(BUILD)/cli/zolvex-cli dev $(ARGS); \
	elif [ -x $(BUILD)/tools/kvserver/kvserver ]; then \
	  pw=$$(head -c 18 /dev/urandom | base64 | tr -d '/+='); \
	  echo "key-value server password: $$pw"; \
	  exec $(BUILD)/tools/kvserver/kvserver --port $${PORT:-6379} --password "$$pw" $(ARGS); \
	else \
	  echo "nothing to run yet: neither zolvex-cli nor tools/kvserver is built"; exit 1; \
	fi

test: build
	@start=$$(date +%s); \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900 $(ARGS); rc=$$?; \
	  echo "test wall time: $$(( $$(date +%s) - start )) s"; cat $(BUILD)/.build-time; exit $$rc

bench: build
	@scripts/run-benchmarks $(BUILD)

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DZV_SANITIZE=address"

# RocksDB is an uninstrumented system library: sanitizers/tsan.supp says why its reports are
# false positives.
test-tsan:
	TSAN_OPTIONS="suppressions=$(CURDIR)/sanitizers/tsan.supp $(TSAN_OPTIONS)" \
	  $(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DZV_SANITIZE=thread"

# Syntax-only clang build of every translation unit of the normal build.
check-clang: build
	@scripts/check-clang $(BUILD)

format:
	@git ls-files '*.h' '*.cc' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan
