# The two commands of the README: `make demo` and `make test`. Each installs what is missing,
# builds, and runs.
VENV   := .venv
PYTHON := $(VENV)/bin/python
BUILD  := build/cpp
CMAKE_ARGS ?=

.PHONY: all deps build install test test-cpp test-python demo bench bench-peers sanitize-address sanitize-thread \
        format format-check clean

all: build install

deps:
	scripts/install-deps

# The C++ core, tests, benchmarks and examples.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PYTHON)) $(CMAKE_ARGS)
	cmake --build $(BUILD)

# The Python package, built by scikit-build-core and installed into the virtual environment.
install: deps
	$(PYTHON) -m pip install --quiet --no-cache-dir --no-build-isolation --no-deps .

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 600

test-python: install
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

# The main job: a sensor-fusion model compiled and fed by streams at mixed rates; its circuit's DOT
# text and a picture of the kitchen's model before and after adaptation go into build/demo.
demo: install
	mkdir -p build/demo
	$(PYTHON) examples/sensor_fusion.py build/demo

bench: build
	$(BUILD)/bench/evaluate_bench
	$(BUILD)/bench/reactive_bench
	$(BUILD)/bench/wide_node_bench
	$(BUILD)/bench/update_cost_bench
	$(BUILD)/bench/adapt_bench
	$(BUILD)/bench/adapt_scale_bench
	$(BUILD)/bench/adapt_drift_bench
	$(BUILD)/bench/adapt_update_bench
	$(BUILD)/bench/node_build_bench
	$(BUILD)/bench/drawing_bench build/drawings
	$(BUILD)/bench/channel_bench
	$(BUILD)/bench/streaming_bench
	$(BUILD)/bench/solve_bench
	$(BUILD)/bench/compile_bench

# Side by side with ProbLog and PySDD, which it installs into its own environment (build/peers-venv,
# never a dependency of the package); it imports the module that `build` made.
bench-peers: build
	$(PYTHON) bench/peers/peers_bench.py

# The C++ tests, then the Python tests against the module built the same way (its sanitizer's
# runtime preloaded into Python by scripts/sanitized-pytest), under AddressSanitizer with UBSan, or
# under ThreadSanitizer (against oneTBB built with it).
sanitize-address: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORL_SANITIZE=address \
	  -DQUORL_BUILD_MODULE=ON -DQUORL_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(abspath $(PYTHON))
	cmake --build build/asan
	ctest --test-dir build/asan --output-on-failure
	scripts/sanitized-pytest address build/asan

sanitize-thread: deps
	scripts/build-tbb-tsan
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORL_SANITIZE=thread \
	  -DQUORL_BUILD_MODULE=ON -DQUORL_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(abspath $(PYTHON)) \
	  -DTBB_DIR=$(abspath build/tbb-tsan/install/lib/cmake/TBB)
	cmake --build build/tsan
	ctest --test-dir build/tsan --output-on-failure
	scripts/sanitized-pytest thread build/tsan

# The C++ sources in the style of .clang-format, with the clang-format that requirements-dev.txt
# pins into the virtual environment: `format` rewrites them, `format-check` fails on a difference.
FORMAT_FILES = $(shell find src tests/cpp bench examples -name '*.h' -o -name '*.cc' | sort)

format: deps
	@$(VENV)/bin/clang-format -i $(FORMAT_FILES)

format-check: deps
	@$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format-check: $(words $(FORMAT_FILES)) files as .clang-format says"

clean:
	rm -rf build
