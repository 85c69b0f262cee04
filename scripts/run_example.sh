#!/usr/bin/env bash
# Sets everything up, installs the package and runs the tour of the API
# against a local fake of the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install.sh
python3 examples/tour.py
