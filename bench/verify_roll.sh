#!/usr/bin/env bash
# snt verify and snt roll against the conversion the user runs, `snt convert --compression on`
# with the default threads (and against `--threads 1` too), run by hand: whole processes taking
# turns in every round (convert, convert --threads 1, verify, roll of the event file that
# convert wrote, roll of the plain event file, roll of the MIDI file, ...), so that a machine
# shared with other work slows them alike; the median of the rounds (min-max beside it), each
# ratio the ratio of two medians (x: over convert's, x1: over convert --threads 1's), and the
# peak memory (maximum resident set) of each. Files: 64 tracks with 16 million events, 4,097
# tracks with 2 million.
#
#   bench/verify_roll.sh [ROUNDS] [BUILD]   (default 5 rounds; BUILD: the build folder, default build)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
rounds="${1:-5}"
build="${2:-build}"
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target snt mid2snt_midigen >/dev/null
bin="$(cd "$build" && pwd)"
data="${BENCH_DATA:-/tmp/mid2snt-bench}"
mkdir -p "$data/vr/z"
[ -s "$data/big64.mid" ] || "$bin/midigen" big "$data/big64.mid" --format 1 --tracks 64 --events 16000000
[ -s "$data/t4097v.mid" ] || "$bin/midigen" big "$data/t4097v.mid" --format 1 --tracks 4097 --events 2000000

scratch="$data/vr"
# shellcheck source=bench/lib.sh
source bench/lib.sh

x() { ratio "$1" "$2" | sed 's/^0\././'; }
echo "cores: $(nproc); rounds: $rounds (median (min-max), seconds; x: over convert's median, x1: over convert --threads 1's)"
echo "convert: snt convert --compression on (the default threads); roll_snt: of what it wrote; roll_plain: of the plain event file"
fmt='%-7s %-20s %-20s %-20s %5s %5s %-20s %5s %5s %-20s %5s %-20s %5s %7s %7s %7s %7s %7s\n'
# shellcheck disable=SC2059  # one format for the heading and the rows
printf "$fmt" file convert_s convert_t1_s verify_s x x1 roll_snt_s x x1 roll_plain_s x roll_mid_s x \
  conv_KB ver_KB roll_KB plainKB rmid_KB
for name in big64 t4097v; do
  f="$data/$name.mid"
  "$bin/snt" convert -q --threads 1 -o "$data/vr" "$f"
  "$bin/snt" convert -q --compression on -o "$data/vr/z" "$f"
  rm -f "$data"/vr/{c,t,v,r,p,m}.txt
  for _ in $(seq "$rounds"); do
    measure "$data/vr/c.txt" "$bin/snt" convert -q --compression on -o "$data/vr/z" "$f"
    measure "$data/vr/t.txt" "$bin/snt" convert -q --threads 1 --compression on -o "$data/vr/z" "$f"
    measure "$data/vr/v.txt" "$bin/snt" verify "$f"
    measure "$data/vr/r.txt" "$bin/snt" roll "$data/vr/z/$name.snt" "$data/vr/$name.png"
    measure "$data/vr/p.txt" "$bin/snt" roll "$data/vr/$name.snt" "$data/vr/$name-plain.png"
    measure "$data/vr/m.txt" "$bin/snt" roll "$f" "$data/vr/$name-mid.png"
  done
  read -r cm c0 c1 ck < <(stats "$data/vr/c.txt")
  read -r tm t0 t1 _ < <(stats "$data/vr/t.txt")
  read -r vm v0 v1 vk < <(stats "$data/vr/v.txt")
  read -r rm r0 r1 rk < <(stats "$data/vr/r.txt")
  read -r pm p0 p1 pk < <(stats "$data/vr/p.txt")
  read -r mm m0 m1 mk < <(stats "$data/vr/m.txt")
  # shellcheck disable=SC2059
  printf "$fmt" "$name" "$cm ($c0-$c1)" "$tm ($t0-$t1)" "$vm ($v0-$v1)" "$(x "$vm" "$cm")" \
    "$(x "$vm" "$tm")" "$rm ($r0-$r1)" "$(x "$rm" "$cm")" "$(x "$rm" "$tm")" "$pm ($p0-$p1)" \
    "$(x "$pm" "$cm")" "$mm ($m0-$m1)" "$(x "$mm" "$cm")" "$ck" "$vk" "$rk" "$pk" "$mk"
done
