#!/usr/bin/env bash
# A folder of many small songs (midigen's random ones) through `snt convert -o OUT IN/`, run by
# hand: the default (a job per core), --threads 1 and -j1 --threads 1, each beside the floors
# with as many jobs: build/copy_floor reading every song and writing a fresh file of the same
# size per song into a folder of its own, and build/decode_floor reading every song and decoding
# every event once. All take turns in every round (A B C ... A B C ...), medians of the rounds;
# then the speed-up of the jobs, whether every output is the same whatever the jobs and
# threads, and the peak memory.
#
#   bench/batch.sh [SONGS] [BUILD]   (default 2000 songs; BUILD: the build folder, default
#                                     build); ROUNDS=5 by default
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
songs="${1:-2000}"
build="${2:-build}"
rounds="${ROUNDS:-5}"
scripts/deps.sh
# The bench's own programs are built only when asked for.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON -DMID2SNT_BENCH=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target snt mid2snt_midigen mid2snt_decode_floor mid2snt_copy_floor >/dev/null
bin="$(cd "$build" && pwd)"
data="${BENCH_DATA:-/tmp/mid2snt-bench}/batch"
in="$data/random"
if [ "$(find "$in" -name '*.mid' 2>/dev/null | wc -l)" != "$songs" ]; then
  rm -rf "$data" && mkdir -p "$in"
  for i in $(seq 0 $((songs - 1))); do
    "$bin/midigen" random "$in/$(printf %05d "$i").mid" --seed "$i" >/dev/null
  done
fi
cores=$(nproc)

# shellcheck source=bench/lib.sh
source bench/lib.sh

# The three runs: a name, the jobs their floors get, snt's options.
names=(default threads1 serial)
labels=("default (-j$cores)" "--threads 1 (-j$cores)" "-j1 --threads 1")
jobs=("$cores" "$cores" 1)
opts=("" "--threads 1" "-j1 --threads 1")
rm -f "$data"/*.txt
for round in $(seq "$rounds"); do  # in turns, on a machine others share
  # Each round begins with another of the three: the first of a round ran slower, whichever.
  for step in 0 1 2; do
    k=$(((round + step) % 3))
    n=${names[$k]}
    rm -rf "$data/out-$n" "$data/copy" && mkdir -p "$data/out-$n" "$data/copy"
    # shellcheck disable=SC2086  # the options split into words on purpose
    measure "$data/$n.txt" "$bin/snt" convert -q ${opts[$k]} -o "$data/out-$n" "$in"
    measure "$data/$n-copy.txt" "$bin/copy_floor" -j "${jobs[$k]}" -o "$data/copy" "$in"
    measure "$data/$n-decode.txt" "$bin/decode_floor" -j "${jobs[$k]}" "$in"
  done
done

events=$("$bin/decode_floor" "$in" | awk '{print $4}')
echo "songs: $songs ($(du -sh "$in" | cut -f1), $events events; midigen random); cores: $cores"
echo "median (min-max) of $rounds rounds, seconds; jobs: the floors'; cp, dec: snt's median over the floor's"
fmt='%-23s %-20s %7s %8s  %4s  %-20s %5s  %-20s %5s\n'
# shellcheck disable=SC2059  # one format for the heading and the rows
printf "$fmt" "snt convert" snt_s songs/s peak_KB jobs copy_floor_s cp decode_floor_s dec
declare -A med
for k in 0 1 2; do
  n=${names[$k]}
  read -r tm t0 t1 pk < <(stats "$data/$n.txt")
  read -r cm c0 c1 _ < <(stats "$data/$n-copy.txt")
  read -r dm d0 d1 _ < <(stats "$data/$n-decode.txt")
  med[$n]=$tm
  # shellcheck disable=SC2059
  printf "$fmt" "${labels[$k]}" "$tm ($t0-$t1)" "$(printf %.0f "$(echo "$songs / $tm" | bc -l)")" \
    "$pk" "${jobs[$k]}" "$cm ($c0-$c1)" "$(ratio "$tm" "$cm")" "$dm ($d0-$d1)" \
    "$(ratio "$tm" "$dm")"
done
same=yes
diff -r -q "$data/out-serial" "$data/out-default" >/dev/null || same=NO
diff -r -q "$data/out-serial" "$data/out-threads1" >/dev/null || same=NO
printf 'speed-up over -j1 --threads 1: default %.1f, --threads 1 %.1f, of %d cores (target at least %.1f); outputs identical: %s\n' \
  "$(echo "${med[serial]} / ${med[default]}" | bc -l)" "$(echo "${med[serial]} / ${med[threads1]}" | bc -l)" \
  "$cores" "$(echo "0.7 * $cores" | bc -l)" "$same"
