#!/usr/bin/env bash
# Soak run (not part of CI): 10,000 sequential calls against a raw-socket
# server, mixing successes and every kind of failure, then checks that the
# module's reference counts, the memory and the open file descriptors stayed
# flat after the warm-up. Takes several minutes; fails when a figure grew.
# Usage: scripts/run_soak.sh [-b BUILD_DIR] [benchmarks/soak.py options]
#   Default: installs the package into the current Python (scripts/install.sh).
#   -b BUILD_DIR: uses the package staged there by scripts/dev_pytest.sh instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "-b" ]; then
  stage="$2/python-stage"
  shift 2
  [ -d "$stage/kinovel" ] || { echo "no staged package in $stage (run scripts/dev_pytest.sh -b first)" >&2; exit 2; }
  export PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}"
else
  bash scripts/install.sh
fi
exec python3 benchmarks/soak.py "$@"
