#!/usr/bin/env bash
# Builds into build/ (or the directory given), warnings as errors (the project's own builds).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
