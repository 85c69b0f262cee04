#!/usr/bin/env bash
# Sets everything up and runs every test: the core's GoogleTest suites, then
# the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build_dir=build/core-tests
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINOVEL_WERROR=ON \
  -DKINOVEL_BUILD_TESTS=ON -DKINOVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error

bash scripts/install.sh
python3 -m pytest -q tests
