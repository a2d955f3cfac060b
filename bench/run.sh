#!/usr/bin/env bash
# The speed and memory benchmark, run by hand: whole processes side by side in one run, the
# two programs alternating in every round. `snt convert` (all phases, compression on) against
# midicsv reading and printing every event of the same file, with the threads of all cores
# (the default) and with --threads 1, and whether both wrote the same bytes; peak memory of
# each; and the interactive conversion in a real terminal (mid2snt in tmux) against
# `snt convert`.
#
#   bench/run.sh [ROUNDS]      (default 5; median, min and max of the rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-5}"
scripts/deps.sh
scripts/build.sh build >/dev/null
data="${BENCH_DATA:-/tmp/mid2snt-bench}"
mkdir -p "$data/out" "$data/out1"
[ -s "$data/big64.mid" ] || build/midigen big "$data/big64.mid" --format 1 --tracks 64 --events 16000000
[ -s "$data/big250.mid" ] || build/midigen big "$data/big250.mid" --format 1 --tracks 250 --events 6000000
[ -s "$data/big0.mid" ] || build/midigen big "$data/big0.mid" --format 0 --tracks 16 --events 8000000

wall() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
# a / b, or "n/a" when b is 0 (midicsv gives up on some files: 65,535 tracks).
ratio() { if [ "$(echo "$2 > 0" | bc)" = 1 ]; then printf '%.2f' "$(echo "$1 / $2" | bc -l)"; else echo n/a; fi; }
stats() { sort -g | awk '{v[NR]=$1} END {printf "%s %s %s\n", v[int((NR+1)/2)], v[1], v[NR]}'; }
# One file at a time, with the threads of all cores (the default) and on one thread.
snt=(build/snt convert -q -j1 --compliancy gm --compression on -o "$data/out")
snt1=(build/snt convert -q -j1 --threads 1 --compliancy gm --compression on -o "$data/out1")

# 8 M events spread over more and more tracks (one track: format 0).
for n in 1 16 256 4096 65535; do
  f="$data/t$n.mid"
  [ -s "$f" ] || if [ "$n" = 1 ]; then
    build/midigen big "$f" --format 0 --tracks 1 --events 8000000
  else
    build/midigen big "$f" --format 1 --tracks "$n" --events 8000000
  fi
done

echo "cores: $(nproc); rounds: $rounds (median min max of each)"
printf '%-8s %5s %-18s %-18s %6s %-18s %6s %8s %8s %8s %4s\n' file MB midicsv_s snt_s ratio \
  snt_t1_s ratio snt_KB t1_KB csv_KB same
for name in big64 big250 big0 t1 t16 t256 t4096 t65535; do
  f="$data/$name.mid"
  : >"$data/m.txt"
  : >"$data/o.txt"
  : >"$data/s.txt"
  for i in $(seq "$rounds"); do
    wall midicsv "$f" >>"$data/m.txt"
    wall "${snt[@]}" "$f" >>"$data/o.txt"
    wall "${snt1[@]}" "$f" >>"$data/s.txt"
  done
  read -r mm m0 m1 < <(stats <"$data/m.txt")
  read -r om o0 o1 < <(stats <"$data/o.txt")
  read -r sm s0 s1 < <(stats <"$data/s.txt")
  same=no
  cmp -s "$data/out/$name.snt" "$data/out1/$name.snt" && same=yes
  printf '%-8s %5s %-18s %-18s %6s %-18s %6s %8s %8s %8s %4s\n' "$name" \
    "$(( $(stat -c %s "$f") / 1000000 ))" "$mm ($m0-$m1)" "$om ($o0-$o1)" "$(ratio "$om" "$mm")" \
    "$sm ($s0-$s1)" "$(ratio "$sm" "$mm")" "$(peak "${snt[@]}" "$f")" "$(peak "${snt1[@]}" "$f")" \
    "$(peak midicsv "$f")" "$same"
done

# The 31 real songs of openttd-openmsx: one snt for all against a loop of midicsv.
songs=/usr/share/games/openttd/baseset/openmsx
: >"$data/m.txt"
: >"$data/o.txt"
: >"$data/j.txt"
for i in $(seq "$rounds"); do
  wall bash -c "songs='$songs'; for s in \"\$songs\"/*.mid; do midicsv \"\$s\" >/dev/null; done" >>"$data/m.txt"
  wall "${snt[@]}" "$songs" >>"$data/o.txt"
  wall build/snt convert -q --compression on -o "$data/out" "$songs" >>"$data/j.txt"
done
read -r mm _ _ < <(stats <"$data/m.txt")
read -r om _ _ < <(stats <"$data/o.txt")
read -r jm _ _ < <(stats <"$data/j.txt")
printf '31 songs: midicsv loop %s s; snt -j1 %s s (ratio %.2f); snt -j%s %s s (ratio %.2f)\n' \
  "$mm" "$om" "$(echo "$om / $mm" | bc -l)" "$(nproc)" "$jm" "$(echo "$jm / $mm" | bc -l)"

# The interactive conversion in a terminal: mid2snt in tmux, from Enter to "COMPLETE !" as the
# screen shows it (polled every 20 ms), against snt on the same file.
sock="$data/tmux.sock"
term() {
  local dir="$data/term" start end
  rm -rf "$dir" && mkdir -p "$dir" && ln -s "$1" "$dir/BIG.MID"
  printf 'MidiCompliancy=1\r\nFileCompression=1\r\n' >"$dir/MID2SNT.CFG"
  tmux -S "$sock" -f /dev/null new-session -d -x 80 -y 25 -c "$dir" \
    "TERM=xterm-256color $PWD/build/mid2snt"
  for _ in $(seq 200); do
    tmux -S "$sock" capture-pane -p 2>/dev/null | grep -q 'Change settings' && break
    sleep 0.02
  done
  tmux -S "$sock" send-keys n big
  sleep 0.2
  start=$(date +%s.%N)
  tmux -S "$sock" send-keys Enter
  for _ in $(seq 3000); do
    tmux -S "$sock" capture-pane -p 2>/dev/null | grep -q 'COMPLETE !' && break
    sleep 0.02
  done
  end=$(date +%s.%N)
  tmux -S "$sock" kill-server 2>/dev/null || true
  echo "$end - $start" | bc -l
}
for name in big64 big250; do
  f="$data/$name.mid"
  : >"$data/h.txt"
  : >"$data/t.txt"
  for i in $(seq "$rounds"); do
    wall "${snt[@]}" "$f" >>"$data/h.txt"
    term "$f" >>"$data/t.txt"
  done
  read -r hm _ _ < <(stats <"$data/h.txt")
  read -r tm _ _ < <(stats <"$data/t.txt")
  printf '%-8s snt %6s s  mid2snt in a terminal %6.2f s  ratio %.2f\n' "$name" "$hm" "$tm" \
    "$(echo "$tm / $hm" | bc -l)"
done
