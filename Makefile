# Each target bootstraps what is missing (scripts/bootstrap), then builds incrementally.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

VENV        := .venv
PY          := $(abspath $(VENV)/bin/python)
PY_NUMPY1   := $(abspath .venv-numpy1/bin/python)
BUILD       := build
ASAN_BUILD  := build-asan
TSAN_BUILD  := build-tsan
BENCH_BUILD := build-bench
JOBS        ?= $(shell nproc)

cmake_args = -G Ninja -DPython_EXECUTABLE=$(PY) -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"

# $(call cmake_build,<dir>,<extra cmake arguments>[,<targets>])
define cmake_build
	if [ ! -f $(1)/build.ninja ]; then cmake -S . -B $(1) $(cmake_args) $(2); fi
	cmake --build $(1) -j $(JOBS) $(if $(3),--target $(3))
endef

# $(call pytest,<environment and interpreter>,<pytest arguments>): the tests that may share the
# machine in one worker per job, handed out one at a time with the slow ones first, then those
# marked serial on their own. Status 5 of the second run means that none of them is selected.
pytest = status=0; \
	$(1) -m pytest -n $(JOBS) --dist load --maxschedchunk 1 -m "not serial" $(2) || status=$$?; \
	$(1) -m pytest -m serial $(2) || { code=$$?; [ $$code -eq 5 ] || status=$$code; }; \
	exit $$status

SAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SAN_PRELOAD = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)"

.PHONY: all bootstrap build demo test test-native test-python test-sanitize test-install bench clean

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	$(call cmake_build,$(BUILD),)

demo: build
	mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && PYTHONPATH=$(abspath $(BUILD)/python) $(PY) $(abspath examples/robot.py)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	$(call pytest,PYTHONPATH=$(abspath $(BUILD)/python) $(PY),-q tests/python)
# One file, about a second: workers would take longer to start than it runs.
	PYTHONPATH=$(abspath $(BUILD)/python) $(PY_NUMPY1) -m pytest -q tests/python/test_pose.py

# AddressSanitizer and UndefinedBehaviorSanitizer over both suites, then the native
# concurrency tests under ThreadSanitizer.
test-sanitize: bootstrap
	$(call cmake_build,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTRA_SANITIZE=address$(,)undefined)
	$(SAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	$(call pytest,$(SAN_ENV) $(SAN_PRELOAD) PYTHONPATH=$(abspath $(ASAN_BUILD)/python) $(PY),-q -p no:cacheprovider tests/python)
	$(call cmake_build,$(TSAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTRA_SANITIZE=thread,zintra_tsan_tests)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure --no-tests=error -L concurrency -j $(JOBS)

# The wheel, built from the tree that `make test` built and tested, installed into a fresh virtual
# environment; then imports from outside the checkout and a check of the libraries each installed
# module needs at run time. That tree builds the modules as `pip install .` does (Release, the
# sanitizers off); its test programs are not installed. The build backend and pybind11 are the
# ones of .venv, which requirements-dev.txt pins to the versions of pyproject.toml.
test-install: build
	rm -rf build-install
	$(PY) -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
	  -C build-dir=$(BUILD) -C cmake.define.ZINTRA_BUILD_TESTS=ON -C cmake.define.ZINTRA_SANITIZE= \
	  -w build-install/dist .
	$(PY) -m venv build-install/venv
	build-install/venv/bin/python -m pip install -q --disable-pip-version-check build-install/dist/zintra-*.whl
	cd build-install && venv/bin/python -c "$$INSTALL_CHECK"

bench: bootstrap
	$(call cmake_build,$(BENCH_BUILD),-DZINTRA_BUILD_BENCH=ON -DZINTRA_BUILD_TESTS=OFF)
	bench/run $(BENCH_BUILD) $(PY)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) build-install

define INSTALL_CHECK
import importlib, os, pkgutil, re, subprocess, zintra
# An installed module may load the C and C++ runtimes only; CPython supplies the rest.
allowed = re.compile(r"(libc|libm|libdl|libpthread|librt)\.so\.\d+|ld-linux-[\w-]+\.so\.\d+"
                     r"|libstdc\+\+\.so\.6|libgcc_s\.so\.1")
names = sorted(m.name for m in pkgutil.iter_modules(zintra.__path__))
assert "foundation" in names, names
unexpected = []
for name in names:
    path = importlib.import_module("zintra." + name).__file__
    dynamic = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True,
                             env=dict(os.environ, LC_ALL="C")).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert needed, f"no NEEDED entries read from {path}"
    print(f"zintra.{name} needs:", " ".join(needed))
    unexpected += [f"zintra.{name}: {lib}" for lib in needed if not allowed.fullmatch(lib)]
assert not unexpected, "libraries outside the C and C++ runtimes: " + ", ".join(unexpected)
print("installed and imported:", ", ".join(names))
endef
export INSTALL_CHECK

, := ,
