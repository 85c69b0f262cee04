#!/usr/bin/env bash
# Sets everything up, installs the package with its plotting and pandas
# extras (the tour plots through a DataFrame) and runs the tour of the API
# against the local sandbox service (offline, under a minute). Extra
# arguments go to the tour, e.g. --speed 5 or --out DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation -C cmake.define.KINOVEL_WERROR=ON ".[plot,pandas]"
python3 examples/tour.py "$@"
