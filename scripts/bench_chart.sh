#!/usr/bin/env bash
# Draws the benchmark chart from corpus_bench's data file (lines "class coder
# decodeMBps sizeVsPng"): decode speed (log scale) and size against PNG per
# image class, one bar per coder.
#
#   scripts/bench_chart.sh corpus.dat chart.png
set -euo pipefail
DAT=$1 OUT=$2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# Pivot to one row per class, one column per coder (in first-seen order).
pivot() {  # column
  awk -v col="$1" '
    /^#/ { next }
    { if (!($1 in seenC)) { seenC[$1] = 1; cls[++nc] = $1 }
      if (!($2 in seenK)) { seenK[$2] = 1; cod[++nk] = $2 }
      v[$1, $2] = $col }
    END {
      printf "class"; for (k = 1; k <= nk; ++k) { n = cod[k]; gsub("_", " ", n); printf " \"%s\"", n }; printf "\n"
      for (c = 1; c <= nc; ++c) {
        name = cls[c]; gsub("_", " ", name); printf "\"%s\"", name
        for (k = 1; k <= nk; ++k) printf " %s", ((cls[c], cod[k]) in v && v[cls[c], cod[k]] > 0) ? v[cls[c], cod[k]] : "NaN"
        printf "\n" } }' "$DAT"
}
pivot 3 > "$TMP/speed.dat"
pivot 4 > "$TMP/size.dat"
N=$(awk '!/^#/ && !seen[$2]++ { n++ } END { print n + 1 }' "$DAT")
gnuplot <<GP
set terminal pngcairo size 1400,900 font "sans,10"
set output "$OUT"
set multiplot layout 2,1
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
# The format's methods in greens and blues, the peers in warm colours.
set linetype 1 lc rgb "#1b5e20"
set linetype 2 lc rgb "#43a047"
set linetype 3 lc rgb "#1565c0"
set linetype 4 lc rgb "#64b5f6"
set linetype 5 lc rgb "#000000"
set linetype 6 lc rgb "#e53935"
set linetype 7 lc rgb "#fb8c00"
set linetype 8 lc rgb "#fdd835"
set linetype 9 lc rgb "#8e24aa"
set key outside right top vertical noenhanced
set grid ytics
set xtics noenhanced
set title "Decode speed, MB/s (one thread, log scale)"
set logscale y
plot for [i=2:$N] "$TMP/speed.dat" using i:xtic(1) title columnheader(i)
unset logscale y
set title "Compressed size against PNG (lower is better)"
set yrange [0:*]
plot for [i=2:$N] "$TMP/size.dat" using i:xtic(1) title columnheader(i)
unset multiplot
GP
