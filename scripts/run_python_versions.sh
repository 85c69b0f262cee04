#!/usr/bin/env bash
# Builds the extension and runs the whole Python test suite on each supported
# CPython (3.10 to 3.13) under pyenv (installed with pyenv when missing), each
# in a virtual environment and build folder of its own (build/py3.X,
# build/py3.X-venv); installs nothing into the interpreters themselves. The
# system packages of scripts/setup.sh must be present. Prints one line per
# version at the end; exits non-zero if any version is missing or fails.
# Usage: scripts/run_python_versions.sh [-v "3.10 3.12"] [PYTEST_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
versions="3.10 3.11 3.12 3.13"
if [ "${1:-}" = "-v" ]; then versions=$2; shift 2; fi
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}

summary=()
status=0
newest_under_pyenv() {
  ls -d "$pyenv_root"/versions/"$1".*/bin/python3 2>/dev/null | sort -V | tail -n 1 || true
}

for version in $versions; do
  interpreter=$(newest_under_pyenv "$version")
  # A machine without it gets its newest release through pyenv (which
  # builds it from python.org's sources), where pyenv and the network allow.
  if [ -z "$interpreter" ] && command -v pyenv >/dev/null; then
    echo "Python $version: not under $pyenv_root/versions, installing it with pyenv"
    pyenv install --skip-existing "$version" || true
    interpreter=$(newest_under_pyenv "$version")
  fi
  if [ -z "$interpreter" ]; then
    summary+=("$version: no interpreter under $pyenv_root/versions")
    status=1
    continue
  fi
  venv=build/py$version-venv
  [ -x "$venv/bin/python" ] || "$interpreter" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r scripts/dev-requirements.txt
  echo "== $("$venv/bin/python" --version)"
  # dev_pytest.sh builds with the first python3 on PATH (CMake prefers the
  # active virtual environment) and runs pytest with it.
  if PATH="$PWD/$venv/bin:$PATH" VIRTUAL_ENV="$PWD/$venv" \
      bash scripts/dev_pytest.sh -b "build/py$version" "$@"; then
    summary+=("$version: passed")
  else
    summary+=("$version: FAILED")
    status=1
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
