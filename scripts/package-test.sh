#!/usr/bin/env bash
# Builds the Debian package, installs it, uses what it installed, and removes it again (as
# root: CI). The package is built from a Release build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-package}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
# A staging install holds what the package will.
stage="$dir/stage"
rm -rf "$stage"
cmake --install "$dir" --prefix "$stage" >/dev/null
for f in bin/mid2snt bin/sontra bin/snt libexec/mid2snt/snt-render libexec/mid2snt/snt-roll \
         share/man/man1/mid2snt.1.gz share/man/man1/sontra.1.gz share/man/man1/snt.1.gz \
         share/bash-completion/completions/snt \
         share/doc/mid2snt/README.md share/doc/mid2snt/LICENSE include/sontra/player.h \
         include/sontra/sontra.h lib/libsontra.so lib/libsontra.a \
         lib/python3/dist-packages/sontra/__init__.py lib/pkgconfig/sontra.pc \
         lib/cmake/sontra/sontraConfig.cmake; do
  [ -e "$stage/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
for page in "$stage"/share/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | groff -ww -man -Tutf8 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
done
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/mid2snt_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends|Recommends):'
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
# The Python module finds the installed library and writes snt's bytes.
/usr/bin/python3 -c '
import sys, sontra
sys.stdout.buffer.write(sontra.convert(open(sys.argv[1], "rb").read()))' "$work/waltz.mid" \
  >"$work/waltz-py.snt"
cmp "$work/waltz.snt" "$work/waltz-py.snt" || { echo "the Python module wrote other bytes" >&2; exit 1; }
[ -s "$work/waltz.png" ] || { echo "snt roll wrote nothing" >&2; exit 1; }
dpkg-deb -I "$deb" | grep -q '^ Recommends: fluid-soundfont-gm | timgm6mb-soundfont' ||
  { echo "the package recommends no sound font" >&2; exit 1; }
man -l /usr/share/man/man1/mid2snt.1.gz | grep -q "DOS name"
man -l /usr/share/man/man1/snt.1.gz | grep -q "EXIT STATUS"
man -l /usr/share/man/man1/sontra.1.gz | grep -q "EARLIER BUILD"
# The completion offers the commands, and a command's options.
got=$(bash -c 'source /usr/share/bash-completion/completions/snt
  COMP_WORDS=(snt con); COMP_CWORD=1; _snt; echo "${COMPREPLY[*]}"
  COMP_WORDS=(snt convert --comp); COMP_CWORD=2; _snt; echo "${COMPREPLY[*]}"')
[ "$got" = "$(printf 'convert\n--compliancy --compression')" ] ||
  { printf 'the completion gave:\n%s\n' "$got" >&2; exit 1; }
[ -s /usr/share/doc/mid2snt/README.md ]
rm -rf "$work"
dpkg -r mid2snt >/dev/null
trap - EXIT
! command -v mid2snt >/dev/null
echo "package installed, used and removed"
