#!/usr/bin/env bash
# Sets up what is missing, builds (showing its progress), and opens mid2snt on a copy of the
# examples in a scratch folder kept for this checkout, so the settings stay from run to run.
#   scripts/run.sh           the scratch folder as it was left (made on the first run)
#   scripts/run.sh --fresh   start over: a new copy of the examples, no settings file
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
scripts/deps.sh
# Only the program this run opens is built (the tests are scripts/test.sh's); jobs:
# $CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
if [ -t 0 ] && [ -t 1 ]; then program=mid2snt; else program=snt; fi
echo "Building $program (build/) ..."
if ! scripts/build.sh build --target "$program" 2>&1 |
    { grep -E '^\[ *[0-9]+%\] (Built target|Linking)|error|warning' || true; }; then
  echo "The build failed; see: scripts/build.sh build --target $program" >&2
  exit 1
fi
scratch="${MID2SNT_SCRATCH:-/tmp/mid2snt-examples-$(printf %s "$repo" | cksum | cut -d' ' -f1)}"
if [ "${1:-}" = "--fresh" ]; then rm -rf "$scratch"; fi
if [ ! -d "$scratch" ]; then
  mkdir -p "$scratch"
  cp examples/*.mid examples/*.MID "$scratch"/ 2>/dev/null || true
fi
cd "$scratch"
status=0
if [ "$program" = mid2snt ]; then
  "$repo/build/mid2snt" || status=$?
else
  # Without a terminal: the same conversions from the command line.
  "$repo/build/snt" convert --compression on . || status=$?
fi
echo "The files are in $scratch:"
ls -l "$scratch"
echo "Run scripts/run.sh to go on there, or scripts/run.sh --fresh to start over."
exit "$status"
