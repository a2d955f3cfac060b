#!/usr/bin/env bash
# snt verify and snt roll against `snt convert --threads 1` of the same file, run by hand: whole
# processes taking turns in every round (convert, verify, roll of the event file, roll of the
# MIDI file, ...), so that a machine shared with other work slows them alike; the median of the
# rounds (min-max beside it), each ratio the ratio of two medians over convert's, and the peak
# memory (maximum resident set) of each. Files: 64 tracks with 16 million events, 4,097 tracks
# with 2 million.
#
#   bench/verify_roll.sh [ROUNDS] [BUILD]   (default 5 rounds; BUILD: the build folder, default build)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
rounds="${1:-5}"
build="${2:-build}"
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target snt snt-roll midigen >/dev/null
bin="$(cd "$build" && pwd)"
data="${BENCH_DATA:-/tmp/mid2snt-bench}"
mkdir -p "$data/vr"
[ -s "$data/big64.mid" ] || "$bin/midigen" big "$data/big64.mid" --format 1 --tracks 64 --events 16000000
[ -s "$data/t4097v.mid" ] || "$bin/midigen" big "$data/t4097v.mid" --format 1 --tracks 4097 --events 2000000

scratch="$data/vr"
# shellcheck source=bench/lib.sh
source bench/lib.sh

echo "cores: $(nproc); rounds: $rounds (median (min-max), seconds; x: over convert's median)"
fmt='%-8s %-20s %-20s %5s %-20s %5s %-20s %5s %8s %8s %8s %8s\n'
# shellcheck disable=SC2059  # one format for the heading and the rows
printf "$fmt" file convert_t1_s verify_s x roll_snt_s x roll_mid_s x conv_KB ver_KB roll_KB rmid_KB
for name in big64 t4097v; do
  f="$data/$name.mid"
  "$bin/snt" convert -q --threads 1 -o "$data/vr" "$f"
  rm -f "$data"/vr/{c,v,r,m}.txt
  for _ in $(seq "$rounds"); do
    measure "$data/vr/c.txt" "$bin/snt" convert -q --threads 1 -o "$data/vr" "$f"
    measure "$data/vr/v.txt" "$bin/snt" verify "$f"
    measure "$data/vr/r.txt" "$bin/snt-roll" roll "$data/vr/$name.snt" "$data/vr/$name.png"
    measure "$data/vr/m.txt" "$bin/snt-roll" roll "$f" "$data/vr/$name-mid.png"
  done
  read -r cm c0 c1 ck < <(stats "$data/vr/c.txt")
  read -r vm v0 v1 vk < <(stats "$data/vr/v.txt")
  read -r rm r0 r1 rk < <(stats "$data/vr/r.txt")
  read -r mm m0 m1 mk < <(stats "$data/vr/m.txt")
  # shellcheck disable=SC2059
  printf "$fmt" "$name" "$cm ($c0-$c1)" "$vm ($v0-$v1)" "$(echo "scale=2; $vm / $cm" | bc)" \
    "$rm ($r0-$r1)" "$(echo "scale=2; $rm / $cm" | bc)" "$mm ($m0-$m1)" \
    "$(echo "scale=2; $mm / $cm" | bc)" "$ck" "$vk" "$rk" "$mk"
done
