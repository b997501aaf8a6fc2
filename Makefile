# The two set-up commands of a new machine are `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR ?= OFF
PORT ?= 8004

.PHONY: all deps deps-run deps-desktop configure configure-run configure-desktop build run \
	run-desktop test bench bench-peer format check-format clean

CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DZELMO_WERROR=$(WERROR)

all: build

# Everything: the backend, the shell, every test suite and the benchmarks, with what they need.
deps:
	@scripts/install-deps

# Only what the program needs: `make run` builds zelmo_backend alone, `make run-desktop`
# the shell beside it. `make test` later configures the same folder with everything and
# reuses what these built.
deps-run:
	@scripts/install-deps --run

deps-desktop:
	@scripts/install-deps --desktop

configure: deps
	@scripts/install-api-docs
	@$(CONFIGURE) -DZELMO_BUILD_TESTS=ON -DZELMO_BUILD_SHELL=ON -DZELMO_BUILD_BENCH=ON >/dev/null

configure-run: deps-run
	@scripts/install-api-docs
	@$(CONFIGURE) -DZELMO_BUILD_TESTS=OFF -DZELMO_BUILD_SHELL=OFF -DZELMO_BUILD_BENCH=OFF >/dev/null

configure-desktop: deps-desktop
	@scripts/install-api-docs
	@$(CONFIGURE) -DZELMO_BUILD_TESTS=OFF -DZELMO_BUILD_SHELL=ON -DZELMO_BUILD_BENCH=OFF >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The backend logs into its data folder, not to the console: the address to open is said
# here; a start it refuses says why on standard error right after.
run: configure-run
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zelmo_backend
	@echo "ZELMO Zavovez startet auf http://127.0.0.1:$(PORT)/ (beenden mit Strg+C)"
	@$(BUILD_DIR)/backend/zelmo_backend --port $(PORT)

# The desktop shell on this machine's display; it starts the backend beside it itself.
run-desktop: configure-desktop
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target zelmo_zavovez_desktop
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
