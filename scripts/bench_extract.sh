#!/usr/bin/env bash
# Whole-process decoding against dwebp: `tqv extract -j 1` of the benchmark
# photograph (flower, 2268 x 1512 RGB) packed with one method, and `dwebp`
# of the same photograph in WebP lossless (cwebp -lossless -z 6 -exact, the
# corpus benchmark's setting), both writing the same PPM file (P6, RGB), so
# that start-up, reading the file, decoding, the conversion to RGB and the
# write are all counted on both sides. The runs alternate; each writes a
# fresh file (replacing one costs the file system a flush that is no part of
# decoding). Prints the medians of wall and CPU time and their ratios.
#
#   scripts/bench_extract.sh [--method=M] [--runs=N]
#
# M: match (default), mode1, mode2, context; N: runs of each (default 21).
# TQV: the tool to time (default build/tools/tqv). Needs libjxl-testdata and
# webp (scripts/bench.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
METHOD=match RUNS=21
for a in "$@"; do
  case "$a" in
    --method=*) METHOD=${a#--method=} ;;
    --runs=*) RUNS=${a#--runs=} ;;
    *) echo "usage: scripts/bench_extract.sh [--method=M] [--runs=N]" >&2; exit 1 ;;
  esac
done
TQV=${TQV:-build/tools/tqv}
PHOTO=/usr/share/libjxl-testdata/jxl/flower/flower.pnm
[[ -x $TQV ]] || { echo "bench_extract: no $TQV (build the tool first)" >&2; exit 1; }
[[ -f $PHOTO ]] || { echo "bench_extract: $PHOTO missing (package libjxl-testdata)" >&2; exit 1; }
command -v cwebp >/dev/null && command -v dwebp >/dev/null || { echo "bench_extract: cwebp/dwebp missing (package webp)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$TQV" pack -q --method="$METHOD" "$PHOTO" -o "$WORK/photo.tqv"
cwebp -quiet -lossless -z 6 -exact "$PHOTO" -o "$WORK/photo.webp"
/usr/bin/python3 - "$TQV" "$WORK" "$RUNS" "$METHOD" <<'EOF'
import os, statistics, sys, time
tqv, work, runs, method = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
cmds = {
    "tqv": [tqv, "extract", "-q", "-j", "1", "--format=pnm", f"{work}/photo.tqv", "-o", f"{work}/tqv.ppm"],
    "dwebp": ["dwebp", "-quiet", f"{work}/photo.webp", "-ppm", "-o", f"{work}/dwebp.ppm"],
}
wall = {k: [] for k in cmds}
cpu = {k: [] for k in cmds}
for _ in range(runs):
    for k, c in cmds.items():
        if os.path.exists(c[-1]):
            os.unlink(c[-1])
        start = time.perf_counter()
        pid = os.spawnvp(os.P_NOWAIT, c[0], c)
        _, status, usage = os.wait4(pid, 0)
        wall[k].append(time.perf_counter() - start)
        cpu[k].append(usage.ru_utime + usage.ru_stime)
        if status != 0:
            sys.exit(f"bench_extract: {' '.join(c)} failed")
if open(cmds["tqv"][-1], "rb").read() != open(cmds["dwebp"][-1], "rb").read():
    sys.exit("bench_extract: the two PPM files differ")
mw = {k: statistics.median(v) for k, v in wall.items()}
mc = {k: statistics.median(v) for k, v in cpu.items()}
mb = os.path.getsize(cmds["tqv"][-1]) / 1e6
print(f"flower, tqv {method} against dwebp, PPM both sides, {runs} runs each, medians")
print(f"  wall: tqv {mw['tqv'] * 1e3:6.1f} ms ({mb / mw['tqv']:5.1f} MB/s)  dwebp {mw['dwebp'] * 1e3:6.1f} ms"
      f"  ratio {mw['tqv'] / mw['dwebp']:.3f}")
print(f"  CPU:  tqv {mc['tqv'] * 1e3:6.1f} ms  dwebp {mc['dwebp'] * 1e3:6.1f} ms  ratio {mc['tqv'] / mc['dwebp']:.3f}")
EOF
