#!/usr/bin/env bash
# Builds and installs the kinovel package into the current Python.
# Usage: scripts/install.sh [PIP_ARGS...]   (e.g. -C build-dir=DIR to build in a folder of one's own)
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation -C cmake.define.KINOVEL_WERROR=ON "$@" .
