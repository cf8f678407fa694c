#!/bin/bash
# Archive sizes of `tqv pack` on the benchmark corpus next to the peers'
# figures (optipng -o2, cwebp -lossless -exact -z 9, cjxl -q 100 -e 9, all
# measured on the same images with the Debian 12 tools).
#
#   bench/tuning_sizes.sh TQV [WORKDIR] [--methods]
#
# TQV is the tool binary; the corpus comes from the packages python3-skimage
# and libjxl-testdata (install them for the measurement, they are not build
# dependencies). --methods also packs every image with each single --method.
# Prints a Markdown table: the payload kept by Auto with its method and plan,
# its ratio to JPEG XL e9, the encode time (wall clock and CPU), and with
# --methods the payload of each method. logo, color and flower_alpha
# (graphics, and a fourth channel) have no peer figures.
set -euo pipefail
tqv=${1:?usage: tuning_sizes.sh TQV [WORKDIR] [--methods]}
work=${2:-/tmp/tqv-tuning-sizes}
methods=0
[[ "${3:-}" == --methods || "${2:-}" == --methods ]] && methods=1
[[ "$work" == --methods ]] && work=/tmp/tqv-tuning-sizes
mkdir -p "$work"
skimage=/usr/lib/python3/dist-packages/skimage/data
jxl=/usr/share/libjxl-testdata/jxl/flower

# name file raw png webp jxl
corpus=(
  "astronaut $skimage/astronaut.png 786432 421448 331360 320726"
  "chelsea $skimage/chelsea.png 405900 219428 153454 141630"
  "coffee $skimage/coffee.png 720000 442143 336902 328173"
  "flower $jxl/flower.pnm 10287648 4306317 3165926 2507682"
  "camera $skimage/camera.png 262144 138331 124118 116636"
  "moon $skimage/moon.png 262144 43798 42712 29299"
  "page $skimage/page.png 73344 42650 38996 37247"
  "text $skimage/text.png 77056 42602 41266 39206"
  "logo $skimage/logo.png 1000000 - - -"
  "color $skimage/color.png 411810 - - -"
  "flower_alpha $jxl/flower_alpha.png 13716864 - - -"
)

header="| image | raw | TQV payload | method and plan | PNG | WebP | JPEG XL e9 | TQV / JXL | encode s, wall / CPU |"
rule="|---|---|---|---|---|---|---|---|---|"
if ((methods)); then
  header+=" context | match | mode 1 | mode 2 |"
  rule+="---|---|---|---|"
fi
echo "$header"
echo "$rule"
for entry in "${corpus[@]}"; do
  read -r name file raw png webp jxl <<<"$entry"
  if [[ ! -f "$file" ]]; then
    echo "| $name | $raw | (missing $file) | | $png | $webp | $jxl | | |"
    continue
  fi
  out=$(/usr/bin/time -f "%e %U" -o "$work/$name.time" "$tqv" pack -v -f "$file" -o "$work/$name.tqv" 2>&1)
  line=${out%%$'\n'*}
  read -r wall cpu <"$work/$name.time"
  "$tqv" verify "$work/$name.tqv" >/dev/null
  # "FILE: METHOD, N bytes"
  bytes=$(sed -E 's/.*, ([0-9]+) bytes$/\1/' <<<"$line")
  method=$(sed -E 's/^[^:]*: (.*), [0-9]+ bytes$/\1/' <<<"$line")
  row="| $name | $raw | $bytes | $method | $png | $webp | $jxl | $([[ $jxl == - ]] && echo - || echo "scale=3; $bytes / $jxl" | bc) | $wall / $cpu |"
  if ((methods)); then
    for m in context match mode1 mode2; do
      l=$("$tqv" pack -v --method $m -f "$file" -o "$work/$name.$m.tqv" 2>&1)
      l=${l%%$'\n'*}
      row+=" $(sed -E 's/.*, ([0-9]+) bytes$/\1/' <<<"$l") |"
    done
  fi
  echo "$row"
done
