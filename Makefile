# The two set-up commands: `make install` and `make test`. `make bench` measures; `make windows` cross-builds
# the Windows program. Each installs only the Debian packages it needs: `make install` what building and running
# need, `make test`, `make bench` and `make windows` that and their own tools.
# Warnings as errors is set by each preset, not here, so that a tree keeps its flags whichever command builds
# it: on in the test builds, as in CI; off in the programs built for users, whose release build CI checks in
# a tree of its own (release-werror).

# The formatter whose output the tree follows; other versions lay some lines out differently.
CLANG_FORMAT := clang-format-14

.PHONY: all deps test-deps test-tools bench-deps windows-deps build install test test-steps bench windows \
	windows-build format format-check clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# What the test build and `make format` call, checked by name so that a missing one says what to do
# instead of failing deep in a build.
test-tools:
	@missing=""; \
	for tool in clang++-19 $(CLANG_FORMAT); do \
	  command -v $$tool >/dev/null 2>&1 || missing="$$missing $$tool"; \
	done; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing GoogleTest"; \
	if [ -n "$$missing" ]; then \
	  echo "make: missing test tools:$$missing; install them with scripts/install-deps --test" >&2; \
	  exit 1; \
	fi

bench-deps:
	@scripts/install-deps --bench

windows-deps:
	@scripts/install-deps --windows

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

install: build
	@build/release/kr-host/kestrova-core --install

# Not as root, the sandbox's tests would fail only after the builds: it stops at once. Run as root in a clone
# that belongs to a user (sudo make test), it gives build/ back to the clone's owner, also when a step fails.
test:
	@if [ "$$(id -u)" -ne 0 ]; then \
	  echo "make test: must run as root: the end-to-end tests of the AI operations run in a sandbox" \
	    "of their own (scripts/test/in-provider-sandbox, a private network and mount namespace)," \
	    "which only root can make" >&2; \
	  exit 1; \
	fi
	@$(MAKE) --no-print-directory test-steps; status=$$?; \
	if [ "$$(stat -c %u .)" -ne 0 ] && [ -d build ]; then chown -hR --reference=. build; fi; \
	exit $$status

# The Windows program is built before the asan build, whose end-to-end tests also run it under Wine: those
# runs are the asan-wine preset's, the only one of the asan build that gives a failing test another try.
test-steps:
	@$(MAKE) --no-print-directory test-deps
	@$(MAKE) --no-print-directory test-tools
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@ctest --preset fuzz
	@$(MAKE) --no-print-directory windows-build
	@ctest --preset windows
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan
	@ctest --preset asan-wine

# The libraries come from scripts/build-windows-deps, built once into a cache outside the clone. make windows
# builds the program as shipped (build/windows-release); windows-build, the test build of make test. Building
# the tests already runs them under Wine to list their cases; the Wine server that starts is stopped after the
# build (ctest starts and stops its own for a run).
windows: windows-deps
	@dir=$$(scripts/build-windows-deps) && \
	  cmake --preset windows-release -DKR_WINDOWS_DEPS_DIR="$$dir" >/dev/null
	@cmake --build --preset windows-release

windows-build:
	@dir=$$(scripts/build-windows-deps) && \
	  cmake --preset windows -DKR_WINDOWS_DEPS_DIR="$$dir" >/dev/null
	@cmake --build --preset windows; status=$$?; scripts/test/wine-prefix build/windows/wine stop; exit $$status

bench: bench-deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done

format: test-tools
	@git ls-files '*.cpp' '*.hpp' | xargs $(CLANG_FORMAT) -i

# Fails, naming them, when make format would change files.
format-check: test-tools
	@changed=$$(git ls-files -z '*.cpp' '*.hpp' | \
	  xargs -0 -n 1 -P "$$(nproc)" sh -c '$(CLANG_FORMAT) "$$1" | cmp -s - "$$1" || echo "$$1"' sh | sort); \
	if [ -n "$$changed" ]; then \
	  echo "make: $(CLANG_FORMAT) would change these files (make format formats them):" >&2; \
	  printf '%s\n' "$$changed" | sed 's/^/  /' >&2; \
	  exit 1; \
	fi

clean:
	@rm -rf build
