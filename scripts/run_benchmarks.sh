#!/usr/bin/env bash
# Runs every benchmark under benchmarks/ and prints their figures. Benchmarks
# only print; no figure fails this script (only a benchmark that cannot run).
# Takes a while. Usage: scripts/run_benchmarks.sh [NAME...]
# where NAME picks benchmarks by file name, e.g. "calls videos" for
# bench_calls.py and bench_videos.py; default all.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh  # nginx and openssl among the rest
python3 -c 'import requests, pandas, aiohttp, httpx, h2' 2>/dev/null ||
  python3 -m pip install --quiet --disable-pip-version-check requests pandas aiohttp 'httpx[http2]'

# The package under test, then the native benchmark drivers (Release).
bash scripts/install.sh
build_dir=build/bench
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKINOVEL_BUILD_BENCHMARKS=ON -DKINOVEL_WERROR=ON \
  -DKINOVEL_BUILD_PYTHON=OFF -DKINOVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j2

# The Python-level benchmarks first, then any other bench_*.py.
ordered=(calls decode videos archive tls async convert data sandbox upload import threads export dataset report)
benches=()
for name in "${ordered[@]}"; do
  [ -f "benchmarks/bench_$name.py" ] && benches+=("benchmarks/bench_$name.py")
done
for file in benchmarks/bench_*.py; do
  [[ " ${benches[*]} " == *" $file "* ]] || benches+=("$file")
done
if (($#)); then
  picked=()
  for name in "$@"; do
    [ -f "benchmarks/bench_$name.py" ] || { echo "no benchmarks/bench_$name.py" >&2; exit 2; }
    picked+=("benchmarks/bench_$name.py")
  done
  benches=("${picked[@]}")
fi

failed=()
for bench in "${benches[@]}"; do
  python3 "$bench" --build-dir "$build_dir" || failed+=("$bench")
done
if ((${#failed[@]})); then
  echo "did not complete: ${failed[*]}" >&2
  exit 1
fi
