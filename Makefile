# The user's entry point. `make run` and `make test` do all the set-up on a fresh machine.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
# With debug info ccache would hash the build directory, so no other checkout could hit.
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Room for the dev, fuzz, tsan and release builds of a few checkouts, so a fresh clone's
# build finds what the last ones compiled; no more, since a CI machine keeps the cache
# between runs and its disk can be small.
export CCACHE_MAXSIZE ?= 8G
FUZZ_SECONDS ?= 30

.PHONY: deps test run bench tsan fuzz fuzz-run build-dev build-release clean

# A cache filled under a larger bound shrinks to this one before the build needs room.
deps:
	@bash scripts/install-deps.sh
	@ccache --cleanup >/dev/null 2>&1 || true

build-dev: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j$(JOBS)

test: build-dev
	cd build/dev && ctest --output-on-failure -j$(JOBS) --timeout 600

build-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS)

# A regtest node with JSON-RPC on and its chain kept between runs; it prints how to
# reach it with vornctl. Ctrl-C stops it in order.
run: build-release
	@bash scripts/run-regtest.sh build/release

bench: build-release
	./build/release/vorn_bench

# End-to-end benchmarks against running release nodes (scripts/bench-*.sh); the chains
# they use are generated once into ~/.cache/vornd/. RUNS=3 by default; PROFILE=DIR adds
# a profiled run of each load (perf record -g).
.PHONY: bench-sync bench-accept bench-rpc bench-gbt bench-e2e bench-components
bench-sync: build-release
	bash scripts/bench-sync.sh

bench-accept: build-release
	bash scripts/bench-accept.sh

bench-rpc: build-release
	@bash scripts/install-deps.sh --bench
	bash scripts/bench-rpc.sh

bench-gbt: build-release
	bash scripts/bench-gbt.sh

bench-e2e: bench-sync bench-accept bench-rpc bench-gbt

# The component benchmarks' pairs, each as a ratio over RUNS runs of vorn_bench.
bench-components: build-release
	bash scripts/bench-components.sh

# gRPC, abseil and LevelDB built with ThreadSanitizer (once, about 10 minutes): their
# Debian builds hide their locks from it. The crash tests' children start threads after
# fork, which TSan allows only when told to.
tsan: deps
	deps=$$(bash scripts/tsan-deps.sh) && cmake --preset tsan -DCMAKE_PREFIX_PATH=$$deps \
	  -DgRPC_DIR=$$deps/lib/cmake/grpc -Dabsl_DIR=$$deps/lib/cmake/absl \
	  -DCMAKE_EXE_LINKER_FLAGS="-L$$deps/lib -Wl,-rpath,$$deps/lib" >/dev/null
	cmake --build --preset tsan -j$(JOBS)
	cd build/tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan.supp die_after_fork=0 $$TSAN_OPTIONS" \
	  ctest --output-on-failure -j$(JOBS) --timeout 900

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j$(JOBS)

# Runs every fuzz target for FUZZ_SECONDS each, seeded from its testdata corpus.
fuzz-run: fuzz
	bash scripts/run-fuzzers.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
