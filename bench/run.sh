#!/usr/bin/env bash
# The speed and memory benchmark, run by hand: our whole conversion (all phases, compression
# on) against midicsv reading and printing every event of the same file, in one run, as a
# ratio; peak memory; and the conversion shown in a real terminal (tmux) against headless.
#
#   bench/run.sh [ROUNDS]      (default 3; the best of the rounds counts for each program)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
scripts/deps.sh
scripts/build.sh build >/dev/null
data="${BENCH_DATA:-/tmp/mid2snt-bench}"
mkdir -p "$data"
[ -s "$data/big64.mid" ] || build/midigen big "$data/big64.mid" --format 1 --tracks 64 --events 16000000
[ -s "$data/big250.mid" ] || build/midigen big "$data/big250.mid" --format 1 --tracks 250 --events 6000000
[ -s "$data/big0.mid" ] || build/midigen big "$data/big0.mid" --format 0 --tracks 16 --events 8000000

best() { sort -g | head -1; }
wall() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }

printf '%-10s %8s %10s %10s %7s %9s %9s\n' file MB midicsv_s ours_s ratio peak_KB midicsv_KB
for name in big64 big250 big0; do
  f="$data/$name.mid"
  mb=$(( $(stat -c %s "$f") / 1000000 ))
  m=$(for i in $(seq "$rounds"); do wall midicsv "$f"; done | best)
  o=$(for i in $(seq "$rounds"); do
        build/snt_convert --compliancy 1 --compression 1 --time "$f" "$data/out.snt" 2>&1 >/dev/null |
          sed -n 's/^conversion: \([0-9.]*\) s$/\1/p'
      done | best)
  peak=$(/usr/bin/time -f %M build/snt_convert --compliancy 1 --compression 1 "$f" "$data/out.snt" 2>&1 >/dev/null | tail -1)
  mpeak=$(/usr/bin/time -f %M midicsv "$f" 2>&1 >/dev/null | tail -1)
  printf '%-10s %8s %10s %10s %7.2f %9s %9s\n' "$name" "$mb" "$m" "$o" "$(echo "$o / $m" | bc -l)" "$peak" "$mpeak"
done

# The same conversion in a terminal: the screen is redrawn while it works, and it must not
# cost more than a tenth.
sock="$data/tmux.sock"
for name in big64 big250; do
  f="$data/$name.mid"
  h=$(for i in $(seq "$rounds"); do
        build/snt_convert --compliancy 1 --compression 1 --time "$f" "$data/out.snt" 2>&1 >/dev/null |
          sed -n 's/^conversion: \([0-9.]*\) s$/\1/p'
      done | best)
  t=$(for i in $(seq "$rounds"); do
        rm -f "$data/term.txt"
        tmux -S "$sock" -f /dev/null new-session -d -x 80 -y 25 \
          "TERM=xterm-256color $PWD/build/snt_convert --terminal --time --compression 1 '$f' '$data/out.snt' 2>'$data/term.txt'"
        for _ in $(seq 600); do
          tmux -S "$sock" capture-pane -p 2>/dev/null | grep -q 'COMPLETE !' && break
          sleep 0.05
        done
        tmux -S "$sock" send-keys Enter 2>/dev/null || true
        for _ in $(seq 200); do [ -s "$data/term.txt" ] && break; sleep 0.05; done
        tmux -S "$sock" kill-server 2>/dev/null || true
        sed -n 's/^conversion: \([0-9.]*\) s$/\1/p' "$data/term.txt"
      done | best)
  printf '%-10s headless %6s s  terminal %6s s  ratio %.2f\n' "$name" "$h" "$t" "$(echo "$t / $h" | bc -l)"
done
