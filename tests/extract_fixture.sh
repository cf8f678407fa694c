#!/usr/bin/env bash
# extract_fixture.sh VADUZARO FIXTURES: the fixtures program writes NAME.tqv
# (compressed images) and NAME.<i>.want (the BMP files of the same images
# stored raw) into the folder it is given (tests/extract_fixture.h);
# `vaduzaro E` on every archive must write exactly those files.
set -euo pipefail
vaduzaro=$1
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$fixtures" "$work"
n=0
for tqv in *.tqv; do
  stem=${tqv%.tqv}
  mkdir "x_$stem"
  cp "$tqv" "x_$stem/a.tqv"
  (cd "x_$stem" && "$vaduzaro" E a.tqv </dev/null >/dev/null 2>err) || {
    echo "FAIL: vaduzaro E $tqv: $(cat "x_$stem/err")" >&2
    exit 1
  }
  i=0
  while [[ -e $stem.$i.want ]]; do
    if ((i == 0)); then out=x_$stem/a.BMP; else out=x_$stem/a$(printf %04d $((i - 1))).BMP; fi
    cmp -s "$out" "$stem.$i.want" || { echo "FAIL: $stem image $i differs" >&2; exit 1; }
    i=$((i + 1))
    n=$((n + 1))
  done
done
((n > 0)) || { echo "FAIL: no fixtures" >&2; exit 1; }
echo "$n images extracted exactly"
