#!/usr/bin/env bash
# The libraries as a game's build finds them: installed alone into a staging prefix (the
# components "library", "development" and "python" of BUILD_DIR, or with --library-only a build
# of the library alone, -DMID2SNT_LIBRARY_ONLY=ON, made in BUILD_DIR and installed whole), then
# the player's example (C++) and the converter's (C) each built against it twice, through
# find_package(sontra) and through pkg-config, and run: the player on an event file that snt
# converts, the converter to the bytes snt writes. Then the game's example: its music converted
# as it builds (snt's bytes, converted again only where a file changed), and played.
#
#   player_install_test.sh [--library-only] BUILD_DIR SOURCE_DIR SNT CXX CC [EXTRA_FLAGS]
# EXTRA_FLAGS go to the examples' compile and link (a sanitizer build's library needs them).
set -euo pipefail
library_only=false
if [ "${1:-}" = --library-only ]; then
  library_only=true
  shift
fi
build=$1 src=$2 snt=$3 cxx=$4 cc=$5 extra=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage

if $library_only; then
  cmake -S "$src" -B "$build" -DMID2SNT_LIBRARY_ONLY=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
  cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
  cmake --install "$build" --prefix "$stage" >/dev/null
else
  for component in library development python; do
    cmake --install "$build" --prefix "$stage" --component "$component" >/dev/null
  done
fi
for f in include/sontra/player.h include/sontra/sontra.h lib/libsontraplayer.a lib/libsontra.a \
         lib/libsontra.so lib/python3/dist-packages/sontra/__init__.py lib/pkgconfig/sontra.pc \
         lib/cmake/sontra/sontraConfig.cmake lib/cmake/sontra/sontraTargets.cmake \
         bin/sontra-convert; do
  [ -f "$stage/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# The library alone: no other program, no test.
extra_files=$(cd "$stage" && find . -type f |
  grep -v -e '^./include/sontra/' -e '^./lib/' -e '^./bin/sontra-convert$' || true)
[ -z "$extra_files" ] || { echo "installed beyond the library: $extra_files" >&2; exit 1; }
grep -qx "prefix=$stage" "$stage/lib/pkgconfig/sontra.pc" ||
  { echo "sontra.pc does not name the staging prefix" >&2; exit 1; }

# A song with running status across records; the expected lines are written out by hand.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\22\0\220\74\144\0\76\144\140\200\74\100\0\76\100\0\377\57\0' \
  >"$work/song.mid"
"$snt" convert -q "$work/song.mid"
mkdir "$work/packed"
"$snt" convert -q --compression on --keep compressed -o "$work/packed" "$work/song.mid"
expected='0 0.000000 90 3C 64
0 0.000000 90 3E 64
512 0.500000 80 3C 40
512 0.500000 80 3E 40'

cmake -S "$src/examples/player" -B "$work/example" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/example" >/dev/null
for f in "$work/song.snt" "$work/packed/song.snt"; do
  got=$("$work/example/print_events" "$f")
  [ "$got" = "$expected" ] || { printf 'find_package build on %s printed:\n%s\n' "$f" "$got" >&2; exit 1; }
done
[ "$("$work/example/print_events" "$work/song.snt" 1)" = "$(printf '%s\n' "$expected" | tail -n 2)" ] ||
  { echo "seek printed something else" >&2; exit 1; }

# shellcheck disable=SC2046  # the flags are words
"$cxx" -std=c++17 $extra -o "$work/print_events_pc" "$src/examples/player/print_events.cpp" \
  $(PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --cflags --libs sontra)
got=$(LD_LIBRARY_PATH="$stage/lib" "$work/print_events_pc" "$work/song.snt")
[ "$got" = "$expected" ] || { printf 'pkg-config build printed:\n%s\n' "$got" >&2; exit 1; }

# The converter in C: its bytes are snt's, built either way, linked with the shared library.
# (A sanitized library needs the sanitizers' C++ runtime, which a C link leaves out.)
cextra=$extra
[ -z "$extra" ] || cextra="$extra -fsanitize-link-c++-runtime -lstdc++"
cmake -S "$src/examples/convert" -B "$work/convert" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cextra" -DCMAKE_EXE_LINKER_FLAGS="$cextra" >/dev/null
cmake --build "$work/convert" >/dev/null
# shellcheck disable=SC2046  # the flags are words
"$cc" $cextra -o "$work/convert_pc" "$src/examples/convert/convert.c" \
  $(PKG_CONFIG_PATH="$stage/lib/pkgconfig" pkg-config --cflags --libs sontra)
for program in "$work/convert/convert" "$work/convert_pc"; do
  LD_LIBRARY_PATH="$stage/lib" "$program" "$work/song.mid" "$work/c.snt" >/dev/null
  cmp -s "$work/c.snt" "$work/song.snt" || { echo "$program: not the bytes snt writes" >&2; exit 1; }
done

# The game: a copy of it, so that its music can change.
cp -r "$src/examples/game" "$work/game-src"
cmake -S "$work/game-src" -B "$work/game" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
built=$(cmake --build "$work/game")
[ "$(grep -c '^\[.*\] Converting ' <<<"$built")" = 2 ] ||
  { printf 'the first build converted other than the two songs:\n%s\n' "$built" >&2; exit 1; }
mkdir "$work/game-snt"
"$snt" convert -q --compliancy gs --compression on -o "$work/game-snt" "$work/game-src/music"
expected=
for song in title "first level"; do
  cmp -s "$work/game/music/$song.snt" "$work/game-snt/$song.snt" ||
    { echo "the game's build converted $song.mid into other bytes than snt" >&2; exit 1; }
  expected+="song $song.snt: "$'\n'$("$work/example/print_events" "$work/game-snt/$song.snt")$'\n'
done
got=$("$work/game/game")
[ "$(sed 's/^\(song [^:]*: \).*/\1/' <<<"$got")" = "${expected%$'\n'}" ] ||
  { printf 'the game played:\n%s\n' "$got" >&2; exit 1; }
grep -q '^song title.snt: [0-9.]* s, compressed$' <<<"$got" ||
  { printf 'the game told no length:\n%s\n' "$got" >&2; exit 1; }
# Nothing changed, nothing converted; one song changed, that one converted again.
built=$(cmake --build "$work/game")
! grep -q 'Converting' <<<"$built" || { printf 'a build with nothing changed:\n%s\n' "$built" >&2; exit 1; }
before=$(stat -c %Y.%N "$work/game/music/title.snt")
touch "$work/game-src/music/first level.mid"
built=$(cmake --build "$work/game")
[ "$(grep 'Converting' <<<"$built" | sed 's/.*Converting //')" = "music/first level.mid into first level.snt" ] ||
  { printf 'a build after one song changed:\n%s\n' "$built" >&2; exit 1; }
[ "$(stat -c %Y.%N "$work/game/music/title.snt")" = "$before" ] || { echo "title.snt was written again" >&2; exit 1; }
echo "installed libraries: find_package and pkg-config builds play the events and convert; the game's build converts its music and plays it"
