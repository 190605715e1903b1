# One way to build, test and benchmark. `make setup` installs what the project needs on
# a Debian machine (as root); `make build` builds the engine into src/ for PYTHONPATH=src.
PYTHON ?= python3
BUILD_DIR ?= build/dev
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/src$(if $(PYTHONPATH),:$(PYTHONPATH))

.PHONY: setup setup-test build test test-engine test-python example bench lint clean

setup:
	bash tools/setup.sh

setup-test:
	bash tools/setup.sh test

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-engine: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	$(PYTHON) -m pytest

test: test-engine test-python

example: build
	$(PYTHON) examples/quickstart.py

bench: build
	$(PYTHON) bench/run.py $(BENCH_ARGS)

lint:
	$(PYTHON) -m ruff check src tests bench examples tools
	clang-format --dry-run --Werror engine/include/tamblewick/*.hpp engine/src/*.cpp engine/python/*.cpp engine/python/*.hpp engine/tests/*.cpp engine/tests/*.hpp

clean:
	rm -rf build src/tamblewick/_engine*.so
