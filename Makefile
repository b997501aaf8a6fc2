# The two set-up commands of a new machine are `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
PORT ?= 8004

.PHONY: all deps configure build run run-desktop test bench bench-peer format check-format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@scripts/install-api-docs
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DZELMO_WERROR=$(WERROR) -DZELMO_BUILD_BENCH=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/backend/zelmo_backend --port $(PORT)

# The desktop shell on this machine's display; it starts the backend beside it itself.
run-desktop: build
	$(BUILD_DIR)/shell/zelmo_zavovez_desktop

# The benchmark programs are built here too (never run), so they cannot rot.
test: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@BUILD_DIR=$(BUILD_DIR) scripts/run-tests

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZELMO_BUILD_BENCH=ON -DZELMO_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)

# Our dashboard next to the FastAPI peer (bench/README.md); never part of make test.
bench-peer: build
	@bench/bench_peer.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Also the first step of `make test` (scripts/run-tests).
check-format:
	@scripts/check-format

clean:
	rm -rf $(BUILD_DIR) build-bench
