#!/usr/bin/env bash
# sontra-convert, the converter installed with the library: snt convert's bytes for every
# example under a table of options, given as --NAME VALUE and as --NAME=VALUE; a failure names
# its file and keeps an older output; usage errors exit 2 with the library's words.
#
#   converter_test.sh SONTRA_CONVERT SNT EXAMPLES_DIR
set -euo pipefail
convert=$1 snt=$2 examples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

# Each line: the options of both programs.
options=(
  ""
  "--compliancy gs --compression on"
  "--compliancy=none --sysex filter --earlier"
  "--compliancy xg --compression on --keep compressed --threads 4"
  "--compliancy 3 --compression 1 --keep uncompressed"
  "--compression=on --keep=standard"
)
for o in "${options[@]}"; do
  # (snt takes no --NAME=VALUE for a flag's value; both spell them apart.)
  snt_o=${o//=/ }
  for song in "$examples"/*.mid "$examples"/*.MID; do
    rm -rf "$work/snt" && mkdir "$work/snt"
    # shellcheck disable=SC2086  # the options are words
    "$snt" convert -q $snt_o -o "$work/snt" "$song"
    # shellcheck disable=SC2086
    "$convert" $o "$song" "$work/out.snt"
    name=$(basename "${song%.*}")
    cmp -s "$work/out.snt" "$work/snt/$name.snt" || fail "'$o' on $song: not snt's bytes"
  done
done

# A failure: one line naming the input, status 1, and the older output kept.
printf 'older' >"$work/out.snt"
printf 'MThX' >"$work/bad.mid"
set +e
msg=$("$convert" "$work/bad.mid" "$work/out.snt" 2>&1)
status=$?
set -e
[ "$status" = 1 ] && [ "$msg" = "sontra-convert: $work/bad.mid: not a MIDI file" ] ||
  fail "a bad input gave status $status and: $msg"
[ "$(cat "$work/out.snt")" = older ] || fail "a failed conversion replaced the older output"
set +e
msg=$("$convert" "$examples/waltz.mid" "$work/no/such/folder/out.snt" 2>&1)
status=$?
set -e
[ "$status" = 1 ] && [ "$msg" = "sontra-convert: $work/no/such/folder/out.snt: cannot write the output" ] ||
  fail "an output that cannot be written gave status $status and: $msg"

# Usage errors: status 2, the first line saying what was wrong.
usage=(
  "--compliancy gx|sontra-convert: --compliancy: 'gx' is not one of none, gm, gs or xg (or 0-3)"
  "--loudness=11|sontra-convert: unknown option --loudness"
  "-x|sontra-convert: unknown option -x"
  "--compression|sontra-convert: a value expected after --compression"
  "IN|sontra-convert: an input and an output expected"
  "IN OUT MORE|sontra-convert: one input and one output expected, not also MORE"
)
for u in "${usage[@]}"; do
  args=${u%%|*} want=${u#*|}
  set +e
  # shellcheck disable=SC2086
  got=$("$convert" $args 2>&1 >/dev/null | head -n 1)
  # shellcheck disable=SC2086
  "$convert" $args >/dev/null 2>&1
  status=$?
  set -e
  [ "$status" = 2 ] && [ "$got" = "$want" ] || fail "'$args' gave status $status and: $got"
done
"$convert" --help | grep -q -- '--compliancy: none, gm, gs or xg (or 0-3)' ||
  fail "the help lists no compliancy words"
[ "$("$convert" --version)" = "sontra-convert $("$snt" --version | awk '{print $2}')" ] ||
  fail "the version is not the library's"
echo "sontra-convert: snt's bytes under ${#options[@]} sets of options, failures and usage errors"
