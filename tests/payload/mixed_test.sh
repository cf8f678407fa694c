#!/usr/bin/env bash
# Images with channel plans (per-channel images whose channels mix methods,
# and whole-image methods with plans): the viewer's E command writes for each
# compressed archive exactly the file it writes for the same pixels stored. mixed_test.sh VADUZARO MAKE_MIXED_ARCHIVES
set -euo pipefail
vaduzaro=$1
make=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$make" "$work"
sed 's/^/skipped: /' skipped.txt
n=0
for packed in *.tqv; do
  case $packed in *.stored.tqv) continue ;; esac
  name=${packed%.tqv}
  "$vaduzaro" E "$packed" </dev/null || { echo "FAIL: vaduzaro E $packed exited with $?"; exit 1; }
  "$vaduzaro" E "$name.stored.tqv" </dev/null || { echo "FAIL: vaduzaro E $name.stored.tqv"; exit 1; }
  cmp "$name.BMP" "$name.stored.BMP" || { echo "FAIL: $name differs from its stored pixels"; exit 1; }
  n=$((n + 1))
done
echo "$n archives with plans extract exactly"
