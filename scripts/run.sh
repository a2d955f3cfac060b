#!/usr/bin/env bash
# Sets up what is missing, builds, and opens mid2snt on a scratch copy of the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build >/dev/null
scratch="$(mktemp -d /tmp/mid2snt-examples.XXXXXX)"
cp examples/*.mid examples/*.MID "$scratch"/ 2>/dev/null || true
echo "Working in $scratch"
cd "$scratch"
if [ -x "$OLDPWD/build/mid2snt" ]; then
  exec "$OLDPWD/build/mid2snt"
fi
for f in *.mid *.MID; do
  [ -e "$f" ] || continue
  "$OLDPWD/build/snt_convert" --compliancy 1 --compression 1 "$f" "${f%.*}.SNT"
done
ls -l
