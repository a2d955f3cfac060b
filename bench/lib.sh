# The benchmark scripts' measuring, sourced once they have set $data (and, to keep the last run's
# peak and errors elsewhere, $scratch).

# One run of a command, its output thrown away, appended to FILE as "seconds peak_KB": the wall
# time from the shell's clock (to the microsecond, the start of /usr/bin/time included, the same
# for every program), the maximum resident set from /usr/bin/time.
measure() {
  local file="$1" t0 t1 at="${scratch:-$data}"
  shift
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$at/peak" "$@" >/dev/null 2>"$at/err"; then
    echo "failed: $*" >&2
    cat "$at/err" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -1 "$at/peak")" >>"$file"
}
# The median, min and max of the seconds in FILE, and the highest peak.
stats() {
  sort -g "$1" | awk '{v[NR]=$1; if ($2>m) m=$2} END {printf "%.3f %.3f %.3f %d\n", v[int((NR+1)/2)], v[1], v[NR], m}'
}
# a / b with two decimals, or "n/a" when b is "n/a" or 0.
ratio() {
  if [ "$2" != n/a ] && [ "$(echo "$2 > 0" | bc)" = 1 ]; then
    printf '%.2f' "$(echo "$1 / $2" | bc -l)"
  else
    echo n/a
  fi
}
