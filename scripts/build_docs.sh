#!/usr/bin/env bash
# Builds the documentation site into build/site with every warning an error
# (a broken link, a reference that no longer matches the code). The
# command-line reference is generated from the installed package's parser:
# the package is built and installed first when this checkout's is missing.
# Usage: scripts/build_docs.sh [serve]   (serve: a live preview on 127.0.0.1:8000)
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -c 'import mkdocs, mkdocstrings' 2>/dev/null ||
  python3 -m pip install --quiet --disable-pip-version-check mkdocs-material 'mkdocstrings[python]'
python3 -c 'import kinovel.cli' 2>/dev/null || bash scripts/install.sh
if [ "${1:-}" = "serve" ]; then
  NO_MKDOCS_2_WARNING=1 exec python3 -m mkdocs serve --strict -a 127.0.0.1:8000
fi
NO_MKDOCS_2_WARNING=1 python3 -m mkdocs build --strict --quiet
echo "site written to build/site"
