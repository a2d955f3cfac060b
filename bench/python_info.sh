#!/usr/bin/env bash
# The Python module reading a whole song, run by hand: sontra.info() in process (the file read
# included, the interpreter's start and the import not) against `snt info` of the same file
# without its process start (a run of `snt info` over a header alone, taken in the same round,
# stands for that start), on a song of about a million events plain and compressed; beside it
# the same song read as (seconds, bytes) pairs and as decoded messages. All take turns in every
# round; medians (min-max) of the rounds; target: info() within 2x snt info's work.
#
#   bench/python_info.sh [ROUNDS] [BUILD]   (default 9 rounds; BUILD: the build folder)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
rounds="${1:-9}"
build="${2:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMID2SNT_WERROR=ON -DMID2SNT_BENCH=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target snt midigen sontra_shared >/dev/null
bin="$(cd "$build" && pwd)"
data="${BENCH_DATA:-/tmp/mid2snt-bench}/python"
mkdir -p "$data"
[ -s "$data/song1m.mid" ] || "$bin/midigen" big "$data/song1m.mid" --events 1000000 >/dev/null
"$bin/snt" convert -q -o "$data" "$data/song1m.mid"
"$bin/snt" pack "$data/song1m.snt" "$data/song1m-z.snt"
head -c 32 "$data/song1m.snt" >"$data/header.snt"
# The library as the build made it, wherever its folder lies.
SONTRA_LIBRARY="$(find "$bin" -name libsontra.so -print -quit)"
export SONTRA_LIBRARY
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
py=/usr/bin/python3

# shellcheck source=bench/lib.sh
scratch="$data"
source bench/lib.sh
# The median (min-max) of FILE's seconds to a tenth of a millisecond (stats rounds to one).
med() { sort -g "$1" | awk '{v[NR]=$1} END {printf "%.4f (%.4f-%.4f)", v[int((NR+1)/2)], v[1], v[NR]}'; }
median() { sort -g "$1" | awk '{v[NR]=$1} END {printf "%.6f", v[int((NR+1)/2)]}'; }

echo "cores: $(nproc); rounds: $rounds (median (min-max) of each, seconds)"
echo "snt_work: snt info's run less a run over a header alone; x: info_py over snt_work"
fmt='%-13s %7s %-26s %-26s %-26s %-26s %5s %-26s %-26s\n'
# shellcheck disable=SC2059
printf "$fmt" file events snt_info_s snt_start_s snt_work_s info_py_s x events_py_s messages_py_s
for name in song1m song1m-z; do
  f="$data/$name.snt"
  rm -f "$data"/{s,h,w,i,e,m}.txt
  for _ in $(seq "$rounds"); do
    measure "$data/s.txt" "$bin/snt" info "$f"
    measure "$data/h.txt" "$bin/snt" info "$data/header.snt"
    s=$(tail -1 "$data/s.txt" | awk '{print $1}')
    h=$(tail -1 "$data/h.txt" | awk '{print $1}')
    echo "$(echo "$s - $h" | bc -l) 0" >>"$data/w.txt"
    for what in info events messages; do
      "$py" bench/python_info.py "$what" "$f" | awk '{print $1, 0}' >>"$data/${what:0:1}.txt"
    done
  done
  events=$("$py" bench/python_info.py info "$f" | awk '{print $2}')
  # shellcheck disable=SC2059
  printf "$fmt" "$name" "$events" "$(med "$data/s.txt")" "$(med "$data/h.txt")" \
    "$(med "$data/w.txt")" "$(med "$data/i.txt")" \
    "$(ratio "$(median "$data/i.txt")" "$(median "$data/w.txt")")" \
    "$(med "$data/e.txt")" "$(med "$data/m.txt")"
done
