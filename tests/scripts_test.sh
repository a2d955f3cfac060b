#!/usr/bin/env bash
# The scripts a user runs first, against a cmake and a ctest that only record how they were
# called: every script takes its job count from CMAKE_BUILD_PARALLEL_LEVEL (one per processor
# without it), run.sh builds only the program it opens (mid2snt on a terminal, snt without one)
# and its last line fits 80 columns.
#
#   scripts_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/scripts" "$repo/examples" "$work/bin"
cp "$src/scripts/build.sh" "$src/scripts/test.sh" "$src/scripts/run.sh" "$repo/scripts/"
printf '#!/bin/sh\n' >"$repo/scripts/deps.sh"  # (what is installed is no matter here)
chmod +x "$repo/scripts/deps.sh"
cp "$src/examples/waltz.mid" "$repo/examples/"
export LOG=$work/log
# A build makes each target it is given (without any: the two programs) as a script that
# records how it was run.
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >>"$LOG"
[ "$1" = --build ] || exit 0
dir=$2
targets=$(echo "$*" | grep -o -e '--target [^ ]*' | cut -d' ' -f2)
mkdir -p "$dir"
for t in ${targets:-mid2snt snt}; do
  printf '#!/bin/sh\necho "%s $*" >>"$LOG"\n' "$t" >"$dir/$t"
  chmod +x "$dir/$t"
done
EOF
printf '#!/bin/sh\necho "ctest $*" >>"$LOG"\n' >"$work/bin/ctest"
chmod +x "$work/bin/cmake" "$work/bin/ctest"
export PATH="$work/bin:$PATH"
unset CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

failures=0
# expect NAME EXPECTED COMMAND...: COMMAND, run in the copy, must leave the log EXPECTED (the
# configuring left out).
expect() {
  local name=$1 expected=$2
  shift 2
  rm -rf "$LOG" "$repo/build"
  if ! (cd "$repo" && "$@" >"$work/out" 2>&1); then
    echo "$name: failed: $(cat "$work/out")"
    failures=$((failures + 1))
  fi
  if [ "$(grep -v '^cmake -S' "$LOG")" != "$expected" ]; then
    printf '%s: called\n%s\nnot\n%s\n' "$name" "$(cat "$LOG")" "$expected"
    failures=$((failures + 1))
  fi
}
n=$(nproc)
expect "build.sh" "cmake --build build -j$n" scripts/build.sh
expect "build.sh, three jobs" "cmake --build build-x -j3 --target snt" \
  env CMAKE_BUILD_PARALLEL_LEVEL=3 scripts/build.sh build-x --target snt -DX=1
grep -q -e '-DX=1' "$LOG" ||
  { echo "build.sh: the option did not reach cmake"; failures=$((failures + 1)); }
expect "test.sh, three jobs" \
  "$(printf 'cmake --build build -j3\nctest --test-dir build -j3 --output-on-failure')" \
  env CMAKE_BUILD_PARALLEL_LEVEL=3 scripts/test.sh
expect "run.sh without a terminal" \
  "$(printf 'cmake --build build -j2 --target snt\nsnt convert --compression on .')" \
  env CMAKE_BUILD_PARALLEL_LEVEL=2 MID2SNT_SCRATCH="$work/scratch" scripts/run.sh
last=$(tail -n 1 "$work/out")
if [ ${#last} -gt 80 ]; then
  echo "run.sh: its last line has ${#last} columns: $last"
  failures=$((failures + 1))
fi
# On a terminal (script(1) gives it one).
if command -v script >/dev/null; then
  expect "run.sh on a terminal" "$(printf 'cmake --build build -j2 --target mid2snt\nmid2snt ')" \
    env CMAKE_BUILD_PARALLEL_LEVEL=2 MID2SNT_SCRATCH="$work/scratch" \
    script -qec scripts/run.sh /dev/null
fi
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
