#!/usr/bin/env bash
# Holds two builds of snt against each other: every MIDI file of a folder converted by both
# under every explicit setting (compliancy, compression and the form kept, sysex, earlier
# build), the outputs compared byte for byte. For a change that must leave every output as it
# was. Prints one line per setting that differs and a count; exit 1 when any did.
#
#   tools/compare_outputs.sh OLD_SNT NEW_SNT FOLDER
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: tools/compare_outputs.sh OLD_SNT NEW_SNT FOLDER" >&2
  exit 2
fi
old=$1 new=$2 in=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-outputs.XXXXXX")
trap 'rm -rf "$work"' EXIT
settings=0 differ=0
for compliancy in none gm gs xg; do
  for form in "off" "on standard" "on smaller" "on compressed" "on uncompressed"; do
    read -r compression keep <<<"$form"
    for sysex in keep filter; do
      for earlier in "" --earlier; do
        args=(--compliancy "$compliancy" --compression "$compression" --sysex "$sysex")
        [ -n "${keep:-}" ] && args+=(--keep "$keep")
        [ -n "$earlier" ] && args+=("$earlier")
        rm -rf "$work/old" "$work/new"
        mkdir "$work/old" "$work/new"
        "$old" convert -q "${args[@]}" -o "$work/old" "$in" || true
        "$new" convert -q "${args[@]}" -o "$work/new" "$in" || true
        settings=$((settings + 1))
        if ! diff -rq "$work/old" "$work/new" >/dev/null; then
          differ=$((differ + 1))
          echo "differ: ${args[*]}: $(diff -rq "$work/old" "$work/new" | head -3 | tr '\n' ' ')"
        fi
      done
    done
  done
done
files=$(find "$in" -maxdepth 1 -iname '*.mid' | wc -l)
echo "$settings settings x $files files: $differ settings differ"
[ "$differ" -eq 0 ]
