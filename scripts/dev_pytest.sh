#!/usr/bin/env bash
# For development: builds the extension into a build folder of its own and runs
# pytest against the package staged there, installing nothing, so several
# working copies or build flavours can be tested side by side.
# Usage: scripts/dev_pytest.sh [-b BUILD_DIR] [PYTEST_ARGS...]   (default build/dev)
# The core's suites build in the same folder: cmake --build BUILD_DIR --target network_tests
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build/dev
if [ "${1:-}" = "-b" ]; then build_dir=$2; shift 2; fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINOVEL_WERROR=ON \
  -DKINOVEL_BUILD_PYTHON=ON -DKINOVEL_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j2 --target _kinovel

stage="$build_dir/python-stage"
rm -rf "$stage" && mkdir -p "$stage"
cp -r python/kinovel "$stage/"
find "$stage" -name __pycache__ -prune -exec rm -rf {} +
cp "$build_dir"/python/_kinovel*.so "$stage/kinovel/"
PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q -p no:cacheprovider "$@"
