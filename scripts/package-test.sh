#!/usr/bin/env bash
# Builds the Debian package, installs it, uses what it installed, and removes it again (as
# root: CI). The package is built from a Release build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-package}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/mid2snt_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends):'
dpkg -i "$deb" >/dev/null
trap 'dpkg -r mid2snt >/dev/null 2>&1 || true' EXIT
mid2snt --version
sontra --version
snt --version
work=$(mktemp -d)
cp examples/waltz.mid "$work/"
snt convert -q "$work/waltz.mid"
[ -s "$work/waltz.snt" ] || { echo "snt convert wrote nothing" >&2; exit 1; }
snt roll "$work/waltz.snt" "$work/waltz.png"  # (the helper program in libexec)
[ -s "$work/waltz.png" ] || { echo "snt roll wrote nothing" >&2; exit 1; }
man -l /usr/share/man/man1/mid2snt.1 | grep -q "DOS name"
man -l /usr/share/man/man1/snt.1 | grep -q "EXIT STATUS"
[ -s /usr/share/doc/mid2snt/README.md ]
rm -rf "$work"
dpkg -r mid2snt >/dev/null
trap - EXIT
! command -v mid2snt >/dev/null
echo "package installed, used and removed"
