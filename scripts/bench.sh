#!/usr/bin/env bash
# The benchmark: every method against PNG, WebP lossless, JPEG-LS and JPEG XL
# lossless on the Debian image corpus, and the parallel speed-up of `tqv
# extract` (16- and 64-image archives) and `tqv pack --method auto`.
#
#   scripts/bench.sh [--quick] [--publish] [--no-setup]
#
# --quick    large images cropped to 1024 x 768, fewer runs, faster peer settings
# --publish  also write docs/benchmark.md and docs/benchmark.png (the README's table)
# --no-setup skip the package installation
# --parallel-only  only the 16-image archive figures (the corpus table is kept)
#
# The setup step installs the corpus and the peer libraries; it is not part of
# the tests (scripts/test.sh never runs this script). Results go to
# bench/results/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."

QUICK=0 PUBLISH=0 SETUP=1 CORPUS=1
for a in "$@"; do
  case "$a" in
    --quick) QUICK=1 ;;
    --publish) PUBLISH=1 ;;
    --no-setup) SETUP=0 ;;
    --parallel-only) CORPUS=0 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--publish] [--no-setup] [--parallel-only]" >&2; exit 1 ;;
  esac
done

# ---- Setup: corpus images and peer libraries (Debian packages) -------------
BENCH_PACKAGES=(
  libjxl-testdata     # flower, graphics test images
  python3-skimage     # skimage data images: astronaut, coffee, chelsea, camera, moon, page, text, logo, ...
  jbigkit-testdata    # two-colour CCITT page (test-t82.pbm), sandra.pgm
  libpng-dev          # PNG peer
  libwebp-dev         # WebP lossless peer
  webp                # cwebp, dwebp: whole-process peer (scripts/bench_extract.sh)
  libcharls-dev       # JPEG-LS peer
  libjxl-dev          # JPEG XL peer
  pkg-config
  gnuplot-nox         # the chart
)
if ((SETUP)); then
  scripts/setup.sh
  missing=()
  for pkg in "${BENCH_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    SUDO=(); [[ $(id -u) -ne 0 ]] && SUDO=(sudo)
    "${SUDO[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# ---- Build ------------------------------------------------------------------
BUILD_DIR=${BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DTQV_BUILD_BENCH=ON -DTQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target corpus_bench tqv >/dev/null

RESULTS=bench/results
mkdir -p "$RESULTS"
QFLAG=(); ((QUICK)) && QFLAG=(--quick)
COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
CPU=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
CORES=$(nproc)

# ---- Corpus table -------------------------------------------------------------
((CORPUS)) && "$BUILD_DIR/bench/corpus_bench" "${QFLAG[@]}" --out "$RESULTS/corpus.md" --data "$RESULTS/corpus.dat" >/dev/null

# ---- Parallel extraction and packing of a 16-image archive ------------------
# The flower photograph cut into 4 x 4 tiles (quick mode: its 1024 x 768
# centre), and into 8 x 8 tiles for a 64-image archive.
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 - "$WORK" "$QUICK" <<'EOF'
import sys
work, quick = sys.argv[1], sys.argv[2] == "1"
data = open("/usr/share/libjxl-testdata/jxl/flower/flower.pnm", "rb").read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    start = pos
    while not data[pos:pos + 1].isspace(): pos += 1
    fields.append(data[start:pos])
pos += 1
w, h = int(fields[1]), int(fields[2])
x0, y0, cw, ch = 0, 0, w, h
if quick:
    cw, ch = 1024, 768
    x0, y0 = (w - cw) // 2, (h - ch) // 2
for n, name in ((4, "tile"), (8, "small")):
    tw, th = cw // n, ch // n
    for ty in range(n):
        for tx in range(n):
            rows = []
            for y in range(th):
                off = pos + ((y0 + ty * th + y) * w + x0 + tx * tw) * 3
                rows.append(data[off:off + tw * 3])
            with open(f"{work}/{name}{ty * n + tx:02d}.ppm", "wb") as f:
                f.write(b"P6\n%d %d\n255\n" % (tw, th) + b"".join(rows))
EOF
TQV="$BUILD_DIR/tools/tqv"
# "wall cpu" seconds of a command (cpu: user + system time of all its
# threads): the run of median wall time among $1 runs. The output folder is
# emptied before each run, so that no run pays for removing the last one's files.
timed() {
  local runs=$1 r t0 t1; shift
  : > "$WORK/times"
  for ((r = 0; r < runs; r++)); do
    rm -rf "$WORK/x" && mkdir -p "$WORK/x"
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$WORK/time" "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    awk -v ns=$((t1 - t0)) '{ printf "%.4f %.2f\n", ns / 1e9, $1 + $2 }' "$WORK/time" >> "$WORK/times"
  done
  sort -n "$WORK/times" | awk '{ w[NR] = $1; c[NR] = $2 } END { m = int((NR + 1) / 2); printf "%s %s\n", w[m], c[m] }'
}
# Seconds as the table shows them: three digits below one second.
secs() { awk -v s="$1" 'BEGIN { printf (s < 1 ? "%.3f" : "%.2f"), s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
# The most that n images of equal work gain on t threads when each image
# decodes on one thread: the slowest thread has ceil(n / t) of them.
bound() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", n / int((n + t - 1) / t) }'; }
MID=$(( CORES >= 8 ? 4 : 2 ))
row() {  # label, number of images, runs, then the command without its -j option
  local label=$1 images=$2 runs=$3 bm bn; shift 3
  read -r w1 c1 < <(timed "$runs" "$@" -j 1)
  read -r wm cm < <(timed "$runs" "$@" -j "$MID")
  read -r wn cn < <(timed "$runs" "$@")
  # Packing tries the candidates of one image in parallel: no such bound.
  if [[ $2 == pack ]]; then bm=—; bn=—; else bm=$(bound "$images" "$MID"); bn=$(bound "$images" "$CORES"); fi
  echo "| $label | $images | $(secs "$w1") ($c1) | $(secs "$wm") ($cm) | $(secs "$wn") ($cn) |" \
       "$(ratio "$w1" "$wm") ($bm) | $(ratio "$w1" "$wn") ($bn) |"
}
for m in mode1 mode2 context match; do
  "$TQV" pack -f -j 1 --method "$m" "$WORK"/tile*.ppm -o "$WORK/$m.tqv" >/dev/null
  "$TQV" pack -f -j 1 --method "$m" "$WORK"/small*.ppm -o "$WORK/$m.64.tqv" >/dev/null
done
mkdir -p "$WORK/x"
{
  echo
  echo "Parallel work on a 16-image archive (flower in 4 x 4 tiles$( ((QUICK)) && echo " of its 1024 x 768 centre")) and a 64-image one (8 x 8 tiles):"
  echo "wall seconds (CPU seconds of all threads) with 1, $MID and all $CORES threads, the median of 3 runs"
  echo "(9 for match, 1 for packing) into an empty folder; load average before the run:"
  echo "$(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Each image decodes on one thread, so n images of equal work on t threads gain at most"
  echo "n / ceil(n / t) (in brackets): 16 images on $CORES threads at most $(bound 16 "$CORES") times."
  echo
  echo "| task | images | 1 thread | $MID threads | $CORES threads | speed-up $MID (bound) | speed-up $CORES (bound) |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for n in 16 64; do
    for m in context match mode1 mode2; do
      archive="$WORK/$m.tqv"; ((n == 64)) && archive="$WORK/$m.64.tqv"
      row "\`tqv extract\`, $m" "$n" "$([[ $m == match ]] && echo 9 || echo 3)" "$TQV" extract -f "$archive" -o "$WORK/x"
    done
  done
  row "\`tqv pack --method auto\`" 16 1 "$TQV" pack -f --method auto "$WORK"/tile*.ppm -o "$WORK/auto.tqv"
  echo
  echo "Measured $(date -u +%Y-%m-%d) at commit $COMMIT on $CPU ($CORES cores)."
} > "$RESULTS/parallel.md"

{
  echo "Size against PNG / decode MB/s per image class (one thread; the tables below have the details):"
  echo
  scripts/bench_summary.sh "$RESULTS/corpus.dat"
  echo
  cat "$RESULTS/corpus.md" "$RESULTS/parallel.md"
} > "$RESULTS/benchmark.md"

# ---- Chart ---------------------------------------------------------------------
CHART="$RESULTS/benchmark.png"
scripts/bench_chart.sh "$RESULTS/corpus.dat" "$CHART"

if ((PUBLISH)); then
  mkdir -p docs
  { echo "# Benchmark"; echo; echo "Made by \`scripts/bench.sh --publish\`$( ((QUICK)) && echo " --quick")."; echo
    echo "![decode speed and size against the peers](benchmark.png)"; echo; cat "$RESULTS/benchmark.md"; } > docs/benchmark.md
  cp "$CHART" docs/benchmark.png
fi
cat "$RESULTS/benchmark.md"
