#!/usr/bin/env bash
# Sets everything up and runs every test: the core's GoogleTest suites, then
# the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# One build serves both: installing the package builds the core's suites in
# the same folder, so the core is compiled once for the two. It is the
# wheel's configuration (Release, same relative layout: see
# scripts/build_wheel.sh), and with paths taken relative to the clone ccache
# hands the wheel test this build's objects instead of compiling them again.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
build_dir=build/release
launcher=()
command -v ccache >/dev/null && launcher=(-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
bash scripts/install.sh -C "build-dir=$build_dir" -C cmake.build-type=Release \
  -C cmake.define.KINOVEL_BUILD_TESTS=ON "${launcher[@]}"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error

python3 -m pytest -q tests
