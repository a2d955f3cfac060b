#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test. Jobs: $CMAKE_BUILD_PARALLEL_LEVEL (the
# tests: $CTEST_PARALLEL_LEVEL, else the same), else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
ctest --test-dir build -j"${CTEST_PARALLEL_LEVEL:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}" \
  --output-on-failure
