# The two set-up commands: `make install` and `make test`. `make bench` measures.
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps build install test bench format clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset release

install: build
	@build/release/kr-host/kestrova-core --install

test:
	@scripts/install-deps --test
	@cmake --preset fuzz -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset fuzz
	@ctest --preset fuzz
	@cmake --preset asan -DKR_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

bench: build
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
