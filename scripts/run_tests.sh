#!/usr/bin/env bash
# Sets everything up and runs every test: the core's GoogleTest suites, then
# the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# One build serves both: installing the package builds the core's suites in
# the same folder, so the core is compiled once for the two.
build_dir=build/core-tests
launcher=()
command -v ccache >/dev/null && launcher=(-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
bash scripts/install.sh -C "build-dir=$build_dir" -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.KINOVEL_BUILD_TESTS=ON "${launcher[@]}"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error

python3 -m pytest -q tests
