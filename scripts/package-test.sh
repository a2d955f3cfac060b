#!/usr/bin/env bash
# Builds the Debian packages and, as root (CI), installs each alone where it can stand alone
# (libsontra-dev and python3-sontra with only libsontra1 beside them), uses what it promises,
# removes it and checks that nothing of it is left; then installs and removes all four at once.
# The folder is only configured, as a RelWithDebInfo build: cpack makes the packages from a
# Release build of its own.
#
#   scripts/package-test.sh [DIR]        (default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-package}"
packages=(mid2snt libsontra1 libsontra-dev python3-sontra)
fail() { echo "package-test: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
known() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -vqx not-installed; }
for p in "${packages[@]}"; do
  ! known "$p" || fail "$p is installed already: remove it first (dpkg --purge $p)"
done

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; fail "cpack failed"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/package-release/CMakeCache.txt" ||
  fail "the packages' tree is no Release build"
version=$(sed -n 's/^#define SONTRA_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
  lib/include/sontra/sontra.h | paste -sd.)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
declare -A deb
for p in "${packages[@]}"; do
  deb[$p]=$(ls "$dir/${p}_${version}-1_"*.deb) || fail "no package $p"
  echo "$(basename "${deb[$p]}"): $(stat -c %s "${deb[$p]}") bytes," \
    "$(dpkg-deb -f "${deb[$p]}" Installed-Size) KB installed"
done

# What each package holds: these files (symbolic links too), and nothing outside its folders.
files() { dpkg-deb -c "${deb[$1]}" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }'; }
holds() {
  local p=$1 allowed=$2 f
  shift 2
  for f in "$@"; do files "$p" | grep -qx "$f" || fail "$p lacks $f"; done
  stray=$(files "$p" | grep -Ev "^($allowed)" || true)
  [ -z "$stray" ] || fail "$p holds $stray"
}
holds mid2snt 'usr/bin/(mid2snt|sontra|snt)$|usr/libexec/mid2snt/|usr/share/(man|doc/mid2snt|bash-completion)/' \
  usr/bin/mid2snt usr/bin/sontra usr/bin/snt usr/libexec/mid2snt/snt-render \
  usr/libexec/mid2snt/snt-roll usr/share/man/man1/mid2snt.1.gz usr/share/man/man1/sontra.1.gz \
  usr/share/man/man1/snt.1.gz usr/share/bash-completion/completions/snt \
  usr/share/doc/mid2snt/README.md usr/share/doc/mid2snt/LICENSE
holds libsontra1 "$lib/libsontra\\.so\\.1" "$lib/libsontra.so.1" "$lib/libsontra.so.$version"
holds libsontra-dev "usr/include/sontra/|$lib/((libsontra(player)?\\.a|libsontra\\.so|pkgconfig/sontra\\.pc)$|cmake/sontra/)|usr/bin/sontra-convert$" \
  usr/include/sontra/sontra.h usr/include/sontra/player.h "$lib/libsontra.a" \
  "$lib/libsontraplayer.a" "$lib/libsontra.so" "$lib/pkgconfig/sontra.pc" \
  "$lib/cmake/sontra/sontraConfig.cmake" "$lib/cmake/sontra/sontraMusic.cmake" \
  usr/bin/sontra-convert
holds python3-sontra 'usr/lib/python3/dist-packages/sontra/' \
  usr/lib/python3/dist-packages/sontra/__init__.py usr/lib/python3/dist-packages/sontra/py.typed
# Stripped, with no debugging information.
unpacked=$(mktemp -d)
for p in mid2snt libsontra1 libsontra-dev; do dpkg-deb -x "${deb[$p]}" "$unpacked"; done
for f in "$unpacked"/usr/bin/* "$unpacked"/usr/libexec/mid2snt/* "$unpacked/$lib/libsontra.so.$version"; do
  file -b "$f" | grep -q ', stripped$' || fail "$f is not stripped"
  ! readelf -S "$f" | grep -q '\.debug_' || fail "$f has debugging information"
done
rm -rf "$unpacked"

field() { dpkg-deb -f "${deb[$1]}" "$2"; }
[ "$(field mid2snt Recommends)" = "fluid-soundfont-gm | timgm6mb-soundfont, bash-completion" ] ||
  fail "mid2snt recommends: $(field mid2snt Recommends)"
field mid2snt Depends | grep -q 'libncursesw6' || fail "mid2snt depends on: $(field mid2snt Depends)"
! field mid2snt Depends | grep -q 'sontra' || fail "mid2snt depends on: $(field mid2snt Depends)"
field libsontra-dev Depends | grep -q "^libsontra1 (= $version-1)" ||
  fail "libsontra-dev depends on: $(field libsontra-dev Depends)"
[ "$(field python3-sontra Depends)" = "python3, libsontra1 (>= $version)" ] ||
  fail "python3-sontra depends on: $(field python3-sontra Depends)"
[ "$(field python3-sontra Architecture)" = all ] || fail "python3-sontra is not for all machines"

# Installs and removes (purges) as dpkg does it, quietly; a removal must leave none of the
# package's files, nor a folder the package brought, nor a trace in dpkg's database, and no
# warning.
work=$(mktemp -d)
trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
deb_install() {
  local p
  for p; do
    files "$p" >"$work/$p.files"
    dpkg-deb -c "${deb[$p]}" | awk '$1 ~ /^d/ { sub(/^\.\//, "", $6); print $6 }' |
      while read -r d; do [ -d "/$d" ] || echo "$d"; done >"$work/$p.dirs"
  done
  for p; do printf '%s\n' "${deb[$p]}"; done | xargs dpkg -i >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i $* failed"; }
}
deb_remove() {
  local p f
  dpkg --purge "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge $* failed"; }
  ! grep -i 'warning' "$work/dpkg.log" || fail "dpkg --purge $* warned"
  for p; do
    ! known "$p" || fail "dpkg still knows $p"
    while read -r f; do [ ! -e "/$f" ] && [ ! -L "/$f" ] || fail "$p left /$f"; done <"$work/$p.files"
    while read -r f; do [ ! -e "/$f" ] || fail "$p left /$f"; done <"$work/$p.dirs"
  done
}

# mid2snt alone: the programs link the library statically.
deb_install mid2snt
! installed libsontra1 || fail "installing mid2snt brought libsontra1"
mid2snt --version
sontra --version
snt --version
cp examples/waltz.mid examples/game/music/title.mid "$work/"
snt convert -q "$work/waltz.mid"
[ -s "$work/waltz.snt" ] || fail "snt convert wrote nothing"
mkdir "$work/gs"
snt convert -q --compliancy gs --compression on -o "$work/gs" "$work/title.mid"
snt roll "$work/waltz.snt" "$work/waltz.png"  # (the helper program in libexec)
[ -s "$work/waltz.png" ] || fail "snt roll wrote nothing"
for page in /usr/share/man/man1/{mid2snt,sontra,snt}.1.gz; do
  warnings=$(zcat "$page" | groff -ww -man -Tutf8 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done
man -l /usr/share/man/man1/mid2snt.1.gz | grep -q "DOS name"
man -l /usr/share/man/man1/snt.1.gz | grep -q "EXIT STATUS"
man -l /usr/share/man/man1/sontra.1.gz | grep -q "EARLIER BUILD"
# The completion offers the commands, and a command's options.
got=$(bash -c 'source /usr/share/bash-completion/completions/snt
  COMP_WORDS=(snt con); COMP_CWORD=1; _snt; echo "${COMPREPLY[*]}"
  COMP_WORDS=(snt convert --comp); COMP_CWORD=2; _snt; echo "${COMPREPLY[*]}"')
[ "$got" = "$(printf 'convert\n--compliancy --compression')" ] ||
  fail "the completion gave: $got"
[ -s /usr/share/doc/mid2snt/README.md ]
deb_remove mid2snt
hash -r
! command -v snt >/dev/null || fail "snt is still there"

# libsontra1 alone: the loader finds it in the multiarch folder.
deb_install libsontra1
# (/lib is /usr/lib where the system's folders are merged.)
ldconfig -p | grep -Eq "libsontra\.so\.1 \(.*\) => (/usr)?/lib/$multiarch/libsontra\.so\.1$" ||
  fail "ldconfig does not know libsontra.so.1"
[ "$(/usr/bin/python3 -c 'import ctypes; l = ctypes.CDLL("libsontra.so.1")
l.sontra_version.restype = ctypes.c_char_p; print(l.sontra_version().decode())')" = "$version" ] ||
  fail "libsontra.so.1 does not load"

# python3-sontra beside it (no libsontra-dev, so no libsontra.so): snt's bytes, and the
# compiled files go with the package.
deb_install python3-sontra
/usr/bin/python3 -c '
import sys, sontra
sys.stdout.buffer.write(sontra.convert(open(sys.argv[1], "rb").read()))' "$work/waltz.mid" \
  >"$work/waltz-py.snt"
cmp -s "$work/waltz.snt" "$work/waltz-py.snt" || fail "the Python module wrote other bytes"
/usr/bin/python3 -m sontra info "$work/waltz.snt" >/dev/null || fail "python3 -m sontra info failed"
deb_remove python3-sontra

# libsontra-dev: a C client built with pkg-config and with find_package, and the game, whose
# build converts its music with sontra_convert_music; all with nothing but the two packages.
deb_install libsontra-dev
[ "$(pkg-config --variable=prefix sontra)" = /usr ] && [ "$(pkg-config --variable=libdir sontra)" = "/$lib" ] ||
  fail "sontra.pc names $(pkg-config --variable=prefix sontra) and $(pkg-config --variable=libdir sontra)"
# shellcheck disable=SC2046  # the flags are words
cc -o "$work/convert-pc" examples/convert/convert.c $(pkg-config --cflags --libs sontra)
"$work/convert-pc" "$work/waltz.mid" "$work/waltz-c.snt" >/dev/null
cmp -s "$work/waltz.snt" "$work/waltz-c.snt" || fail "the C client wrote other bytes"
cmake -S examples/convert -B "$work/convert" >/dev/null
cmake --build "$work/convert" >/dev/null
"$work/convert/convert" "$work/waltz.mid" "$work/waltz-cmake.snt" >/dev/null
cmp -s "$work/waltz.snt" "$work/waltz-cmake.snt" || fail "the CMake-built C client wrote other bytes"
cmake -S examples/game -B "$work/game" >/dev/null
cmake --build "$work/game" >/dev/null
cmp -s "$work/gs/title.snt" "$work/game/music/title.snt" || fail "the game's build converted other bytes"
"$work/game/game" | grep -q '^song first level.snt: ' || fail "the game did not play"
deb_remove libsontra-dev
deb_remove libsontra1
! ldconfig -p | grep -q libsontra || fail "ldconfig still knows libsontra"

# All four at once: no file in two packages.
deb_install "${packages[@]}"
snt --version >/dev/null
deb_remove "${packages[@]}"
trap - EXIT
rm -rf "$work"
echo "packages built Release, each installed alone, used and removed"
