,:= ,
# make test  — install what is missing, build, run the C++ and Python suites
# make demo  — install what is missing, build, solve generated systems beside SciPy
# make bench-klu — the KLU path against SciPy's sparse LU on the same matrices
# make bench-lu — the supernodal LU path (C++ driver of `make bench`) beside splu, PARDISO, MUMPS
# make bench-krylov — the Krylov methods against SciPy's with the same preconditioner
# make bench-auto — refactorization sweeps on the automatic path beside KLU, L D L^T and splu
# make bench-peers — the same benchmark beside PARDISO and MUMPS too, from the separate peers
#                   venv (.venv-peers, made by the bench targets only; make test never needs it)
# make bench-supernodal — the LDL^T and LU paths beside splu, PARDISO and MUMPS (peers venv)
# make bench-nd — nested dissection beside minimum degree, and beside METIS's nested dissection
#                 from the separate peers venv (.venv-peers, created by this target only)
# make test-sanitize — the same suites under AddressSanitizer and UBSan
# make fuzz — every entry point on extreme values, right-hand sides and settings, each case in a
#             capped child process (not part of make test): FUZZ_ARGS="--cases 3000 --seed 1"
# Every target is idempotent: a second run only rebuilds what changed.

SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD ?= build/release
SAN_BUILD ?= build/sanitize
# Light optimisation and line tables only: the sanitizer build is compiled once per CI run and
# its reports need file and line, not full debug information. The test sources themselves are
# compiled at -O0 there (tests/cpp/CMakeLists.txt).
SAN_FLAGS ?= -O1 -g1 -DNDEBUG
JOBS ?= $(shell nproc)
APT_PACKAGES := g++ pkg-config mold libtbb-dev libopenblas-dev libmimalloc-dev \
                libfmt-dev libgtest-dev python3-venv
PY_PACKAGES := numpy scipy pytest cmake ninja
# Peers of the benchmarks only, used as black boxes: never installed into .venv.
PEERS_VENV := .venv-peers
PEER_PACKAGES := numpy scipy threadpoolctl pypardiso mkl python-mumps pymetis
BENCH_ARGS ?=
FUZZ_ARGS ?=
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps system-deps venv peers-venv build test test-cpp test-python demo bench bench-klu \
        bench-krylov bench-peers bench-nd bench-lu bench-supernodal test-sanitize clean

all: build

system-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

venv:
	@[ -x $(VPY) ] || $(PYTHON) -m venv $(VENV)
	@[ "$$(cat $(VENV)/.packages 2>/dev/null)" = "$(PY_PACKAGES)" ] || { \
	  $(VPY) -m pip install -q --upgrade pip && $(VPY) -m pip install -q $(PY_PACKAGES) && \
	  echo "$(PY_PACKAGES)" > $(VENV)/.packages; }

deps: system-deps venv

define configure
	@if [ ! -f $(1)/build.ninja ]; then \
	  $(VENV)/bin/cmake -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(CURDIR)/$(VPY) $(2); fi
endef

build: deps
	$(call configure,$(BUILD),)
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && $(CURDIR)/$(VENV)/bin/ctest -j $(JOBS) --output-on-failure

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(VPY) -m pytest -q tests/python; \
	  rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

test: test-cpp test-python

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(VPY) bench/demo.py

bench-klu: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(VPY) bench/klu_vs_scipy.py $(BENCH_ARGS)

# The OpenBLAS overrides of this machine slow a current NumPy/SciPy down: unset here only.
bench-peers: build peers-venv
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=$(CURDIR)/$(BUILD)/pkg \
	  $(PEERS_VENV)/bin/python bench/klu_vs_scipy.py $(BENCH_ARGS)

# The supernodal LDL^T and LU paths beside splu, PARDISO and MUMPS (those that load).
bench-supernodal: build peers-venv
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=$(CURDIR)/$(BUILD)/pkg \
	  $(PEERS_VENV)/bin/python bench/supernodal_vs_peers.py $(BENCH_ARGS)

bench-lu: bench peers-venv
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PEERS_VENV)/bin/python bench/lu_vs_peers.py \
	  $(BENCH_ARGS)

bench-krylov: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(VPY) bench/krylov_vs_scipy.py $(BENCH_ARGS)

.PHONY: bench-auto
bench-auto: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(VPY) bench/auto_refactor.py $(BENCH_ARGS)

# Exits non-zero when any case crashes, hangs, is killed or reports a wrong answer as success.
.PHONY: fuzz
fuzz: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(VPY) tests/fuzz/fuzz.py $(FUZZ_ARGS)

# Each peer package is installed on its own, so one that cannot be had leaves the others; the
# benchmarks name and skip every peer they cannot load.
peers-venv:
	@[ -x $(PEERS_VENV)/bin/python ] || $(PYTHON) -m venv $(PEERS_VENV)
	@[ "$$(cat $(PEERS_VENV)/.packages 2>/dev/null)" = "$(PEER_PACKAGES)" ] || { \
	  $(PEERS_VENV)/bin/python -m pip install -q --upgrade pip; \
	  for p in $(PEER_PACKAGES); do \
	    $(PEERS_VENV)/bin/python -m pip install -q $$p || echo "peers-venv: $$p not installed"; \
	  done; echo "$(PEER_PACKAGES)" > $(PEERS_VENV)/.packages; }

# The patterns are written once by the C++ benchmark, ordered by METIS in the peers venv, and
# read back by the benchmark, which counts every method's factor with the same code.
ND_BENCH_DIR := build/bench/nd_patterns
bench-nd: bench peers-venv
	build/bench/bench/nd_bench --dump $(ND_BENCH_DIR) $(BENCH_ARGS)
	$(PEERS_VENV)/bin/python bench/nd_peers.py $(ND_BENCH_DIR)
	build/bench/bench/nd_bench --peers $(ND_BENCH_DIR) $(BENCH_ARGS)

bench: deps
	$(call configure,build/bench,-DTOVEK_BUILD_BENCH=ON -DTOVEK_NATIVE=OFF)
	$(VENV)/bin/cmake --build build/bench -j $(JOBS)

test-sanitize: deps
	$(call configure,$(SAN_BUILD),-DTOVEK_SANITIZE=address$(,)undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SAN_FLAGS)")
	$(VENV)/bin/cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 $(CURDIR)/$(VENV)/bin/ctest -j $(JOBS) --output-on-failure
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/pkg ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  $(VPY) -m pytest -q tests/python; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

clean:
	rm -rf build
