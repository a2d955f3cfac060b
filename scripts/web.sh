#!/usr/bin/env bash
# Builds the static page into DIR (index.html at its root): the C API compiled to WebAssembly by
# emscripten's em++ (one thread, the WebAssembly inside the script, so that the page works opened
# from disk), the page's own files, the zip library and the sound font player (FluidSynth in
# WebAssembly, js-synthesizer) from web/node_modules (npm ci fetches them when missing).
# --gm-soundfont also puts Debian's General MIDI sound font (timgm6mb-soundfont) beside the page,
# for the page to offer (about 8 MB more on the server; loaded only when chosen).
#
#   scripts/web.sh [--gm-soundfont] DIR
set -euo pipefail
gm=()
if [ $# -ge 1 ] && [ "$1" = "--gm-soundfont" ]; then
  gm=(/usr/share/sounds/sf2/TimGM6mb.sf2 /usr/share/doc/timgm6mb-soundfont/copyright)
  shift
fi
if [ $# -ne 1 ] || [[ "$1" == -* ]]; then
  echo "usage: scripts/web.sh [--gm-soundfont] DIR" >&2
  exit 2
fi
for f in "${gm[@]}"; do
  if [ ! -f "$f" ]; then
    echo "scripts/web.sh: $f not found (scripts/deps.sh installs timgm6mb-soundfont)" >&2
    exit 1
  fi
done
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$1"
out="$(cd "$1" && pwd)"
for tool in em++ node; do
  if ! command -v "$tool" >/dev/null; then
    echo "scripts/web.sh: $tool not found (scripts/deps.sh installs it)" >&2
    exit 1
  fi
done
# Debian's emscripten runs its tools under node, which finds Debian's modules (acorn) only here.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"
# The library's version, as its header says it.
version="$(sed -n 's/^#define SONTRA_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
  "$root/lib/include/sontra/sontra.h" | paste -sd.)"
if [ ! -f "$root/web/node_modules/fflate/umd/index.js" ] ||
   [ ! -f "$root/web/node_modules/js-synthesizer/externals/libfluidsynth-2.4.6.js" ]; then
  (cd "$root/web" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/sontra-web.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The library's sources, as CMake lists them (lib/sources.cmake).
mapfile -t sources < <(cmake -DPRINT=ON -P "$root/lib/sources.cmake" 2>&1)
flags=(-std=c++20 -O3 -Wall -Wextra -Werror -I"$root" -I"$root/lib/include" -DSONTRA_BUILDING
       "-DSONTRA_VERSION=\"$version\"")
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -I{} sh -c 'f="$1"; shift; exec em++ "$@" -c "'"$root"'/$f" -o "'"$work"'/$(echo "$f" | tr / _).o"' \
    sh {} "${flags[@]}"
exports=_malloc,_free,_sontra_options_init_sized,_sontra_options_set_sized
exports+=,_sontra_option_values,_sontra_option_word,_sontra_option_help,_sontra_convert_sized
exports+=,_sontra_free,_sontra_check_sized
exports+=,_sontra_error_name,_sontra_error_text,_sontra_version,_sontra_layout
exports+=,_sontra_player_open,_sontra_player_next,_sontra_player_seek,_sontra_player_length
exports+=,_sontra_player_length_capped,_sontra_player_compressed
exports+=,_sontra_player_uncompressed_size,_sontra_player_close
em++ -O3 "$work"/*.o -o "$work/sontra-wasm.js" -sSINGLE_FILE=1 -sMODULARIZE=1 \
  -sEXPORT_NAME=createSontraModule -sENVIRONMENT=worker -sALLOW_MEMORY_GROWTH=1 \
  -sMAXIMUM_MEMORY=4GB -sALLOW_TABLE_GROWTH=1 -sEXPORTED_FUNCTIONS="$exports" \
  -sEXPORTED_RUNTIME_METHODS=addFunction,UTF8ToString

node "$root/web/assemble.js" "$root" "$work/sontra-wasm.js" "$out" "$version" "${gm[@]}"
later="$(cat "$out"/soundfont*.js | wc -c)"
echo "scripts/web.sh: the page is in $out ($(du -sb "$out" | cut -f1) bytes, $later of them loaded" \
  "only when a sound font is asked for): open $out/index.html"
