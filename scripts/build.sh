#!/usr/bin/env bash
# Builds into build/ (or the directory given), warnings as errors (the project's own builds).
#   scripts/build.sh [DIR] [--target NAME]... [CMAKE OPTION]...
# Every target unless some are named; the options go to the configuring. Jobs:
# $CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  dir="$1"
  shift
fi
targets=()
options=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ] && [ $# -ge 2 ]; then
    targets+=(--target "$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON "${options[@]}" \
  >/dev/null
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
