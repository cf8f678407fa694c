#!/usr/bin/env bash
# Round trips of the mode-2 method through the programs: `tqv pack --method
# mode2` codes generated images (whole image and per channel, remap levels,
# with and without transforms, a PNG with a transparent colour whose
# predictions go beyond 2^24), `vaduzaro E` extracts them, and every BMP
# must equal the one extracted from a stored archive of the same pixels.
# Images of one or two columns are refused.
set -euo pipefail
tqv=$1 vaduzaro=$2 fixtures=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mapfile -t inputs < <("$fixtures" "$work")

# extract ARCHIVE: the single BMP that vaduzaro E writes for it, renamed to ARCHIVE.out.bmp.
extract() {
  local stem=${1%.tqv}
  "$vaduzaro" E "$1" </dev/null >/dev/null 2>"$work/err" || { echo "FAIL: vaduzaro E $1: $(cat "$work/err")"; exit 1; }
  mv "$stem.BMP" "$stem.out.bmp"
}

n=0
for input in "${inputs[@]}"; do
  name=${input%.*}
  extract "${name}_stored.tqv"
  case $name in
    *_w1 | *_w2)
      # Too narrow for the mode-2 encoder: refused, saying why.
      if "$tqv" pack --method mode2 "$input" -o "${name}_m2.tqv" >/dev/null 2>"$work/err"; then
        echo "FAIL: tqv pack --method mode2 $input wrote an archive"; exit 1
      fi
      grep -q -- "--method mode2 needs an image at least 3 pixels wide" "$work/err" ||
        { echo "FAIL: $input refused with: $(cat "$work/err")"; exit 1; }
      continue ;;
  esac
  variants=("--remap-level 0" "--remap-level 3" "--remap-level 15")
  [[ $input == *.bmp ]] && variants+=("--transforms on" "--transforms off" "--per-channel")
  # The packer's own choice of plan and level (the one that drives the predictions furthest).
  [[ $input == *.png ]] && variants=("")
  for opts in "${variants[@]}"; do
    archive="${name}_m2_$((n++)).tqv"
    # shellcheck disable=SC2086
    "$tqv" pack --method mode2 $opts "$input" -o "$archive" >/dev/null 2>"$work/err" ||
      { echo "FAIL: tqv pack $opts $input: $(cat "$work/err")"; exit 1; }
    extract "$archive"
    cmp -s "${archive%.tqv}.out.bmp" "${name}_stored.out.bmp" || { echo "FAIL: $input with $opts differs"; exit 1; }
  done
done
echo "$n mode-2 archives extract to the stored images' BMP files"
