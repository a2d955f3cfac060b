#!/usr/bin/env bash
# A folder of many songs through `snt convert`: the throughput with one job against all the
# cores, whether every output is the same whatever the number of jobs, and the peak memory.
# By hand: bench/batch.sh [SONGS] (default 2000: the openttd-openmsx songs repeated, and
# midigen's random songs); ROUNDS=5 by default.
set -euo pipefail
cd "$(dirname "$0")/.."
songs="${1:-2000}"
scripts/deps.sh
scripts/build.sh build >/dev/null
data="${BENCH_DATA:-/tmp/mid2snt-bench}/batch"
if [ "$(ls "$data/in" 2>/dev/null | wc -l)" != "$songs" ]; then
  rm -rf "$data" && mkdir -p "$data/in"
  i=0
  while [ "$i" -lt "$songs" ]; do
    for f in /usr/share/games/openttd/baseset/openmsx/*.mid; do
      [ "$i" -lt "$songs" ] || break
      cp "$f" "$data/in/$(printf %05d "$i").mid"
      i=$((i + 1))
      [ "$i" -lt "$songs" ] || break
      build/midigen random "$data/in/$(printf %05d "$i").mid" --seed "$i" >/dev/null
      i=$((i + 1))
    done
  done
fi
run() {
  rm -rf "$data/out$1" && mkdir -p "$data/out$1"
  /usr/bin/time -f "%e %M" build/snt convert -q -j "$1" --compression on -o "$data/out$1" \
    "$data/in" 2>&1 | tail -1
}
cores=$(nproc)
rounds="${ROUNDS:-5}"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
: >"$data/t1" && : >"$data/tn"
for i in $(seq "$rounds"); do  # alternating, on a machine others share
  run 1 >>"$data/t1"
  run "$cores" >>"$data/tn"
done
t1=$(cut -d' ' -f1 "$data/t1" | median); m1=$(cut -d' ' -f2 "$data/t1" | sort -n | tail -1)
tn=$(cut -d' ' -f1 "$data/tn" | median); mn=$(cut -d' ' -f2 "$data/tn" | sort -n | tail -1)
same=$(diff -r -q "$data/out1" "$data/out$cores" >/dev/null && echo yes || echo NO)
echo "songs: $songs ($(du -sh "$data/in" | cut -f1)); cores: $cores; median of $rounds rounds"
printf 'jobs 1:   %6.2f s  %6.0f songs/s  peak %6d KB\n' "$t1" "$(echo "$songs / $t1" | bc -l)" "$m1"
printf 'jobs %-3s %6.2f s  %6.0f songs/s  peak %6d KB\n' "$cores:" "$tn" "$(echo "$songs / $tn" | bc -l)" "$mn"
printf 'speed-up %.1f of %d cores (target at least %.1f); outputs identical: %s\n' \
  "$(echo "$t1 / $tn" | bc -l)" "$cores" "$(echo "0.7 * $cores" | bc -l)" "$same"
