#!/usr/bin/env bash
# Builds the libFuzzer harnesses of core/fuzz with clang (installed through
# apt when missing) and runs each for a while on its corpus: the seeds under
# core/fuzz/seeds/<name> (read only) plus a working corpus of its own under
# the build folder, which keeps what earlier runs found. A crash, a leak or a
# sanitizer report fails the run and leaves the input that caused it in the
# build folder. Prints one line per harness.
# Usage: scripts/run_fuzzers.sh [SECONDS_EACH]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! command -v clang++ >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang
fi
# libFuzzer's runtime comes in a package of its own on newer Debian releases.
if [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ] && \
   [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-aarch64.a)" ]; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libclang-rt-$major-dev"
fi

build_dir=build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINOVEL_FUZZ=ON \
  -DKINOVEL_WERROR=ON -DKINOVEL_BUILD_PYTHON=OFF -DKINOVEL_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
names=()
for harness in core/fuzz/*_fuzz.cpp; do names+=("$(basename "$harness" _fuzz.cpp)"); done
# The harnesses and what they link, not the rest of the core.
cmake --build "$build_dir" -j2 --target "${names[@]/%/_fuzz}"

status=0
summary=()
for name in "${names[@]}"; do
  corpus="$build_dir/corpus/$name"
  artifacts="$build_dir/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -artifact_prefix="$artifacts" -print_final_stats=1)
  for dict in "core/fuzz/${name}_fuzz.dict" "core/fuzz/$name.dict"; do
    [ -f "$dict" ] && options+=(-dict="$dict")
  done
  log="$build_dir/$name.log"
  if "$build_dir/core/fuzz/${name}_fuzz" "${options[@]}" "$corpus" "core/fuzz/seeds/$name" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    summary+=("$name: passed, $runs inputs in ${seconds}s, corpus $(ls "$corpus" | wc -l) files")
  else
    tail -n 40 "$log"
    summary+=("$name: FAILED (log $log, input under $artifacts)")
    status=1
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
