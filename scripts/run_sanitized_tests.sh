#!/usr/bin/env bash
# The core's test suites built and run under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=build/sanitize
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKINOVEL_SANITIZE=ON \
  -DKINOVEL_BUILD_TESTS=ON -DKINOVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error
