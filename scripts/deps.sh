#!/usr/bin/env bash
# Installs what building and testing need and a fresh Debian machine lacks.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libncurses-dev
          tmux python3 python3-mido python3-pytest python3-venv python3-build python3-mypy midicsv openttd-openmsx bc libcli11-dev nlohmann-json3-dev pkg-config
          dpkg-dev man-db groff-base
          libfluidsynth-dev timgm6mb-soundfont libcairo2-dev
          emscripten node-acorn chromium esbuild node-typescript)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another package manager at work holds the lock: wait for it (up to ten minutes) rather than
  # fail at once.
  lock=(-o DPkg::Lock::Timeout=600)
  if command -v fuser >/dev/null && fuser /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock \
      >/dev/null 2>&1; then
    echo "Waiting for another package manager to finish..."
    for _ in $(seq 600); do
      fuser /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock >/dev/null 2>&1 || break
      sleep 1
    done
  fi
  apt-get "${lock[@]}" update -qq
  apt-get "${lock[@]}" install -y -qq "${missing[@]}" >/dev/null
fi
