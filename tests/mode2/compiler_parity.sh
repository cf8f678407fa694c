#!/usr/bin/env bash
# Builds the mode-2 parity driver with GCC and Clang at -O0, -O3 and
# -O3 -march=native (wider vectors, fused multiply-add in the instruction
# set), and at -O3 with the flush to zero done in software and the
# processor's mode left off (TQV_SOFT_FTZ), and checks that all eight print
# the same digests. A build that does not flush at all (TQV_PARITY_IEEE) must
# print other float states: the pictures reach below the normal range. Exit
# 77 (skip) when a compiler is missing.
set -euo pipefail
src=$1 vectors=$2 work=$3
mkdir -p "$work"
# The method's files without the AVX2 kernel (integer work, compared with the
# portable kernel by the unit tests); the portable kernel takes its place.
sources=("$src/tests/mode2/parity_driver.cpp" "$src/codec/remap_tables.cpp")
for f in "$src"/methods/mode2/*.cpp; do
  [[ $f == *_avx2.cpp ]] || sources+=("$f")
done
flags=(-std=c++20 -ffp-contract=off -fno-fast-math -I"$src")
case "$(uname -m)" in x86_64|i?86) flags+=(-msse2 -mfpmath=sse) ;; esac
build() {  # compiler, options, executable
  # shellcheck disable=SC2086
  "$1" "${flags[@]}" $2 "${sources[@]}" -o "$3"
  "$3" "$vectors" > "$3.txt"
}
ref=""
for cxx in g++ clang++; do
  if ! command -v "$cxx" >/dev/null; then echo "$cxx not installed"; exit 77; fi
  for opt in -O0 -O3 "-O3 -march=native" "-O3 -DTQV_SOFT_FTZ"; do
    exe="$work/parity_${cxx}${opt// /}"
    build "$cxx" "$opt" "$exe"
    if [ -z "$ref" ]; then
      ref="$exe.txt"
    elif ! diff -u "$ref" "$exe.txt"; then
      echo "FAIL: $cxx $opt differs from $(basename "$ref" .txt)"
      exit 1
    fi
    echo "$cxx $opt: $(wc -l < "$exe.txt") digests agree"
  done
done
build g++ "-O3 -DTQV_PARITY_IEEE" "$work/parity_ieee"
if diff <(grep ' state ' "$ref") <(grep ' state ' "$work/parity_ieee.txt") >/dev/null; then
  echo "FAIL: without flush-to-zero the float states are the same: they do not reach below the normal range"
  exit 1
fi
echo "without flush-to-zero the float states differ, as they should"
