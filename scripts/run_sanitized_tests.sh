#!/usr/bin/env bash
# Every test under AddressSanitizer and UBSan: the core's suites, then the
# Python tests against an instrumented build of the extension (loaded with the
# ASan runtime preloaded; leak checking stays with the core suites, since the
# interpreter itself keeps memory until exit).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build_dir=build/sanitize
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKINOVEL_SANITIZE=ON -DKINOVEL_WERROR=ON \
  -DKINOVEL_BUILD_TESTS=ON -DKINOVEL_BUILD_PYTHON=ON "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error

# The package as it would be installed, with the instrumented extension.
stage="$build_dir/python-stage"
rm -rf "$stage" && mkdir -p "$stage"
cp -r python/kinovel "$stage/"
find "$stage" -name __pycache__ -prune -exec rm -rf {} +
cp "$build_dir"/python/_kinovel*.so "$stage/kinovel/"
# Left out under ASan, for reasons outside the SDK: ASan's shadow memory cannot
# be mapped under a capped address space, and matplotlib's font code (the
# tour's plot, MotionTable.plot) trips ASan's interceptors.
PYTHONPATH="$stage" LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  python3 -m pytest -q tests -p no:cacheprovider \
  --deselect tests/test_hostile_server.py::test_huge_answer_under_a_capped_address_space \
  --deselect tests/test_sandbox_sdk.py::test_the_tour_runs_against_a_fast_sandbox \
  --deselect tests/test_data.py::test_plot
