#!/usr/bin/env bash
# One line per coder, one column per image class: "size against PNG /
# decode MB/s", from corpus_bench's data file.
#
#   scripts/bench_summary.sh corpus.dat
set -euo pipefail
awk '
  /^#/ { next }
  { if (!($1 in seenC)) { seenC[$1] = 1; cls[++nc] = $1 }
    if (!($2 in seenK)) { seenK[$2] = 1; cod[++nk] = $2 }
    size[$1, $2] = $4; speed[$1, $2] = $3 }
  END {
    printf "| coder |"; for (c = 1; c <= nc; ++c) { n = cls[c]; gsub("_", " ", n); printf " %s |", n }; printf "\n"
    printf "|---|"; for (c = 1; c <= nc; ++c) printf "---:|"; printf "\n"
    for (k = 1; k <= nk; ++k) {
      n = cod[k]; gsub("_", " ", n); printf "| %s |", n
      for (c = 1; c <= nc; ++c) {
        if ((cls[c], cod[k]) in size && speed[cls[c], cod[k]] > 0) {
          v = speed[cls[c], cod[k]]
          printf " %.3f / %s |", size[cls[c], cod[k]], (v >= 100 ? sprintf("%.0f", v) : v >= 10 ? sprintf("%.1f", v) : sprintf("%.2f", v))
        } else printf " — |"
      }
      printf "\n" } }' "$1"
