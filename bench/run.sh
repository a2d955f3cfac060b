#!/usr/bin/env bash
# The speed and memory benchmark, run by hand: whole processes side by side in one run, all of
# them taking turns in every round (A B C ... A B C ...), medians of the rounds. For each large
# file: `snt convert -j1 --compression on` with the threads of all cores (the default) and with
# --threads 1, against midicsv reading and printing every event of the same file, and against
# two floors of our own that no conversion can beat: build/decode_floor (reading the file and
# decoding every event once, nothing written) and build/copy_floor (reading it and writing a
# fresh file of the same size); whether both snt runs wrote the same bytes; the peak memory of
# each. Then the 31 openttd-openmsx songs in one snt against a loop of midicsv and the floors
# with as many jobs; and the interactive conversion in a real terminal (mid2snt in tmux)
# against `snt convert` and the floors.
#
#   bench/run.sh [ROUNDS] [BUILD]   (default 5 rounds; BUILD: the build folder, default build)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
rounds="${1:-5}"
build="${2:-build}"
scripts/deps.sh
# The bench's own programs are built only when asked for.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON -DMID2SNT_BENCH=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target snt mid2snt mid2snt_midigen mid2snt_decode_floor \
  mid2snt_copy_floor >/dev/null
bin="$(cd "$build" && pwd)"
data="${BENCH_DATA:-/tmp/mid2snt-bench}"
mkdir -p "$data/out" "$data/out1" "$data/copy"
[ -s "$data/big64.mid" ] || "$bin/midigen" big "$data/big64.mid" --format 1 --tracks 64 --events 16000000
[ -s "$data/big250.mid" ] || "$bin/midigen" big "$data/big250.mid" --format 1 --tracks 250 --events 6000000
[ -s "$data/big0.mid" ] || "$bin/midigen" big "$data/big0.mid" --format 0 --tracks 16 --events 8000000
# 8 M events spread over more and more tracks (one track: format 0).
for n in 1 16 256 4096 65535; do
  f="$data/t$n.mid"
  [ -s "$f" ] || if [ "$n" = 1 ]; then
    "$bin/midigen" big "$f" --format 0 --tracks 1 --events 8000000
  else
    "$bin/midigen" big "$f" --format 1 --tracks "$n" --events 8000000
  fi
done

# shellcheck source=bench/lib.sh
source bench/lib.sh
# One file at a time, with the threads of all cores (the default) and on one thread.
snt=("$bin/snt" convert -q -j1 --compliancy gm --compression on -o "$data/out")
snt1=("$bin/snt" convert -q -j1 --threads 1 --compliancy gm --compression on -o "$data/out1")

echo "cores: $(nproc); rounds: $rounds (median (min-max) of each, seconds); ratios: snt's median"
echo "over midicsv's (csv), over the decode floor's (dec), over the read-and-write floor's (cp)"
fmt='%-7s %3s %5s %-19s %-19s %-19s %-19s %5s %5s %5s %-19s %5s %5s %5s %6s %6s %6s %4s\n'
# shellcheck disable=SC2059  # one format for the heading and the rows
printf "$fmt" file MB Mev midicsv_s decode_floor_s copy_floor_s snt_s csv dec cp \
  snt_t1_s csv dec cp snt_KB t1_KB csv_KB same
for name in big64 big250 big0 t1 t16 t256 t4096 t65535; do
  f="$data/$name.mid"
  events=$("$bin/decode_floor" "$f" | awk '{print $4}')
  # midicsv stops at once on a header of more than 32,767 tracks (65,535 reads as -1).
  csv_ok=no
  midicsv "$f" 2>/dev/null | head -3 >"$data/head.txt" || true
  grep -q Start_track "$data/head.txt" && csv_ok=yes
  rm -f "$data"/{m,d,c,o,s}.txt
  for _ in $(seq "$rounds"); do
    measure "$data/m.txt" midicsv "$f"
    measure "$data/o.txt" "${snt[@]}" "$f"
    measure "$data/d.txt" "$bin/decode_floor" "$f"
    measure "$data/s.txt" "${snt1[@]}" "$f"
    measure "$data/c.txt" "$bin/copy_floor" -o "$data/copy" "$f"
  done
  read -r mm m0 m1 mk < <(stats "$data/m.txt")
  read -r dm d0 d1 _ < <(stats "$data/d.txt")
  read -r cm c0 c1 _ < <(stats "$data/c.txt")
  read -r om o0 o1 ok < <(stats "$data/o.txt")
  read -r sm s0 s1 sk < <(stats "$data/s.txt")
  csv="$mm ($m0-$m1)"
  [ "$csv_ok" = yes ] || { csv="gives up"; mm=n/a; }
  same=no
  cmp -s "$data/out/$name.snt" "$data/out1/$name.snt" && same=yes
  # shellcheck disable=SC2059
  printf "$fmt" "$name" "$(( $(stat -c %s "$f") / 1000000 ))" "$(echo "$events / 1000000" | bc)" \
    "$csv" "$dm ($d0-$d1)" "$cm ($c0-$c1)" \
    "$om ($o0-$o1)" "$(ratio "$om" "$mm")" "$(ratio "$om" "$dm")" "$(ratio "$om" "$cm")" \
    "$sm ($s0-$s1)" "$(ratio "$sm" "$mm")" "$(ratio "$sm" "$dm")" "$(ratio "$sm" "$cm")" \
    "$ok" "$sk" "$mk" "$same"
done

# The 31 real songs of openttd-openmsx: one snt for all (one job with all the threads, and the
# default: a job per core) against a loop of midicsv, and the floors with as many jobs.
songs=/usr/share/games/openttd/baseset/openmsx
cores=$(nproc)
rm -f "$data"/songs-*.txt
for _ in $(seq "$rounds"); do
  # shellcheck disable=SC2016  # $0 and $s are the inner shell's
  measure "$data/songs-m.txt" bash -c 'for s in "$0"/*.mid; do midicsv "$s" >/dev/null; done' "$songs"
  measure "$data/songs-o.txt" "${snt[@]}" "$songs"
  measure "$data/songs-d1.txt" "$bin/decode_floor" -j1 "$songs"
  measure "$data/songs-c1.txt" "$bin/copy_floor" -j1 -o "$data/copy" "$songs"
  measure "$data/songs-j.txt" "$bin/snt" convert -q --compression on -o "$data/out" "$songs"
  measure "$data/songs-dn.txt" "$bin/decode_floor" -j "$cores" "$songs"
  measure "$data/songs-cn.txt" "$bin/copy_floor" -j "$cores" -o "$data/copy" "$songs"
done
declare -A med
for k in m o j d1 c1 dn cn; do
  read -r "med[$k]" _ _ _ < <(stats "$data/songs-$k.txt")
done
printf '31 songs: midicsv loop %s s\n' "${med[m]}"
printf '  snt -j1   %s s (csv %s); floors -j1: decode %s s (dec %s), copy %s s (cp %s)\n' \
  "${med[o]}" "$(ratio "${med[o]}" "${med[m]}")" "${med[d1]}" "$(ratio "${med[o]}" "${med[d1]}")" \
  "${med[c1]}" "$(ratio "${med[o]}" "${med[c1]}")"
printf '  snt -j%-3s %s s (csv %s); floors -j%s: decode %s s (dec %s), copy %s s (cp %s)\n' \
  "$cores" "${med[j]}" "$(ratio "${med[j]}" "${med[m]}")" "$cores" "${med[dn]}" \
  "$(ratio "${med[j]}" "${med[dn]}")" "${med[cn]}" "$(ratio "${med[j]}" "${med[cn]}")"

# The interactive conversion in a terminal: mid2snt in tmux, from Enter to "COMPLETE !" as the
# screen shows it (polled every 20 ms), against snt on the same file and the floors.
sock="$data/tmux.sock"
term() {
  local dir="$data/term" start end
  rm -rf "$dir" && mkdir -p "$dir" && ln -s "$1" "$dir/BIG.MID"
  printf 'MidiCompliancy=1\r\nFileCompression=1\r\n' >"$dir/MID2SNT.CFG"
  tmux -S "$sock" -f /dev/null new-session -d -x 80 -y 25 -c "$dir" \
    "TERM=xterm-256color $bin/mid2snt"
  for _ in $(seq 200); do
    tmux -S "$sock" capture-pane -p 2>/dev/null | grep -q 'Change settings' && break
    sleep 0.02
  done
  tmux -S "$sock" send-keys n big
  sleep 0.2
  start=$EPOCHREALTIME
  tmux -S "$sock" send-keys Enter
  for _ in $(seq 3000); do
    tmux -S "$sock" capture-pane -p 2>/dev/null | grep -q 'COMPLETE !' && break
    sleep 0.02
  done
  end=$EPOCHREALTIME
  tmux -S "$sock" kill-server 2>/dev/null || true
  echo "$(echo "$end - $start" | bc -l) 0" >>"$2"
}
for name in big64 big250; do
  f="$data/$name.mid"
  rm -f "$data"/{h,t,d,c}.txt
  for _ in $(seq "$rounds"); do
    measure "$data/h.txt" "${snt[@]}" "$f"
    measure "$data/d.txt" "$bin/decode_floor" "$f"
    term "$f" "$data/t.txt"
    measure "$data/c.txt" "$bin/copy_floor" -o "$data/copy" "$f"
  done
  read -r hm _ _ _ < <(stats "$data/h.txt")
  read -r tm _ _ _ < <(stats "$data/t.txt")
  read -r dm _ _ _ < <(stats "$data/d.txt")
  read -r cm _ _ _ < <(stats "$data/c.txt")
  printf '%-7s snt %s s, mid2snt in a terminal %s s: ratio %s; decode floor %s s (dec: snt %s, mid2snt %s), copy floor %s s (cp: snt %s, mid2snt %s)\n' \
    "$name" "$hm" "$tm" "$(ratio "$tm" "$hm")" "$dm" "$(ratio "$hm" "$dm")" "$(ratio "$tm" "$dm")" \
    "$cm" "$(ratio "$hm" "$cm")" "$(ratio "$tm" "$cm")"
done
