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
"$OLDPWD/build/snt" convert --compression on .
ls -l
