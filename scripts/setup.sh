#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine: system
# packages through apt (only those missing), Python packages through pip.
set -euo pipefail

# nginx (with its TLS and HTTP/2 modules) and openssl serve HTTPS on loopback
# to the TLS tests and to the benchmarks.
SYSTEM_PACKAGES=(g++ make ccache libcurl4-openssl-dev libsimdjson-dev nlohmann-json3-dev libgtest-dev libfast-float-dev
  nginx-light openssl
  # A real browser renders the study report in the tests (screenshot, DOM,
  # print to PDF), and pdftoppm turns its printed pages into images.
  chromium fonts-liberation poppler-utils
  # What pyenv needs to build a CPython that scripts/run_python_versions.sh
  # does not find (the oldest and newest supported ones are tested).
  libssl-dev zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev libffi-dev liblzma-dev)

missing=()
for pkg in "${SYSTEM_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install --quiet --disable-pip-version-check -r "$(dirname "$0")/dev-requirements.txt"
