#!/usr/bin/env bash
# Builds and installs the kinovel package into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation -C cmake.define.KINOVEL_WERROR=ON .
