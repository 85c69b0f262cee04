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
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKINOVEL_SANITIZE=ON \
  -DKINOVEL_BUILD_TESTS=ON -DKINOVEL_BUILD_PYTHON=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error

# The package as it would be installed, with the instrumented extension.
stage="$build_dir/python-stage"
rm -rf "$stage" && mkdir -p "$stage/kinovel"
cp python/kinovel/*.py "$stage/kinovel/"
cp "$build_dir"/python/_kinovel*.so "$stage/kinovel/"
PYTHONPATH="$stage" LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  python3 -m pytest -q tests -p no:cacheprovider
