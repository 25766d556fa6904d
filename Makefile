# The two set-up commands: `make install` and `make test`. `make bench` measures.
# Each installs only the Debian packages it needs: `make install` what building and running need, `make test`
# and `make bench` that and their own tools.
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps test-deps bench-deps build install test bench format clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

bench-deps:
	@scripts/install-deps --bench

build: deps
	@cmake --preset release -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset release

install: build
	@build/release/kr-host/kestrova-core --install

test: test-deps
	@cmake --preset fuzz -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset fuzz
	@ctest --preset fuzz
	@cmake --preset asan -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

bench: bench-deps
	@cmake --preset bench -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset bench
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
