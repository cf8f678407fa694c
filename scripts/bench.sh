#!/usr/bin/env bash
# The benchmark: every method against PNG, WebP lossless, JPEG-LS and JPEG XL
# lossless on the Debian image corpus (in-process decode MB/s and each
# method's decode time divided by each peer's), whole processes (`tqv extract
# -j 1` against `djxl`, `dwebp` and a PNG decoder, one image each), and the
# parallel speed-up of `tqv extract` (16- and 64-image archives) and `tqv pack
# --method auto`.
#
#   scripts/bench.sh [--quick] [--publish] [--no-setup] [--corpus-only | --whole-only | --parallel-only | --publish-only]
#
# --quick    large images cropped to 1024 x 768, fewer runs
# --publish  also write docs/benchmark.md and docs/benchmark.png (the README's table)
# --no-setup skip the package installation
# --corpus-only    only the in-process corpus figures (the other tables are kept)
# --whole-only     only the whole-process figures (the other tables are kept)
# --parallel-only  only the 16-image archive figures (the other tables are kept)
# --publish-only   no measuring: the last results of every part into benchmark.md and docs/
# The parts write files of their own in bench/results/, so that two of them
# may run at once; each run gathers what is there into benchmark.md.
#
# The setup step installs the corpus and the peer libraries; it is not part of
# the tests (scripts/test.sh never runs this script). Results go to
# bench/results/ (not committed).
set -euo pipefail
cd "$(dirname "$0")/.."

QUICK=0 PUBLISH=0 SETUP=1 CORPUS=1 WHOLE=1 PARALLEL=1
for a in "$@"; do
  case "$a" in
    --quick) QUICK=1 ;;
    --publish) PUBLISH=1 ;;
    --no-setup) SETUP=0 ;;
    --corpus-only) WHOLE=0 PARALLEL=0 ;;
    --whole-only) CORPUS=0 PARALLEL=0 ;;
    --parallel-only) CORPUS=0 WHOLE=0 ;;
    --publish-only) CORPUS=0 WHOLE=0 PARALLEL=0 PUBLISH=1 SETUP=0 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--publish] [--no-setup] [--corpus-only | --whole-only | --parallel-only | --publish-only]" >&2; exit 1 ;;
  esac
done

# ---- Setup: corpus images and peer libraries (Debian packages) -------------
BENCH_PACKAGES=(
  libjxl-testdata     # flower, graphics test images
  python3-skimage     # skimage data images: astronaut, coffee, chelsea, camera, moon, page, text, logo, ...
  jbigkit-testdata    # two-colour CCITT page (test-t82.pbm), sandra.pgm
  libpng-dev          # PNG peer
  libwebp-dev         # WebP lossless peer
  libcharls-dev       # JPEG-LS peer
  libjxl-dev          # JPEG XL peer
  libjxl-tools        # cjxl, djxl: the JPEG XL peer as a whole process
  webp                # cwebp, dwebp: the WebP peer as a whole process (also scripts/bench_extract.sh)
  python3-pil         # corpus images to PNM and PNG, decoded pixels compared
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
    # Other installs may be running: wait for the package lock instead of failing.
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
  fi
fi

# ---- Build ------------------------------------------------------------------
BUILD_DIR=${BUILD_DIR:-build-bench}
if ((CORPUS || WHOLE || PARALLEL)); then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DTQV_BUILD_BENCH=ON -DTQV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target corpus_bench tqv >/dev/null
fi

RESULTS=bench/results
mkdir -p "$RESULTS"
QFLAG=(); ((QUICK)) && QFLAG=(--quick)
COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
CPU=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
CORES=$(nproc)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TQV="$BUILD_DIR/tools/tqv"
PY=/usr/bin/python3

# ---- Corpus table -------------------------------------------------------------
if ((CORPUS)); then
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  "$BUILD_DIR/bench/corpus_bench" "${QFLAG[@]}" --out "$RESULTS/corpus.md" --data "$RESULTS/corpus.dat" \
    --ratios "$RESULTS/ratios.md" >/dev/null
  echo "Measured $(date -u +%Y-%m-%d) at commit $COMMIT$( ((QUICK)) && echo " (--quick)"), load average $load before," \
       "$(cut -d' ' -f1-3 /proc/loadavg) after." > "$RESULTS/corpus.when"
fi

# Medians of each column of a file of "wall cpu" lines.
medians() {
  local col
  for col in 1 2; do
    sort -g -k"$col","$col" "$1" | awk -v c="$col" '{ v[NR] = $c } END { printf "%s ", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  done
  echo
}
# Seconds as the tables show them: three digits below one second.
secs() { awk -v s="$1" 'BEGIN { printf (s < 1 ? "%.3f" : "%.2f"), s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

# ---- Whole processes: `tqv extract -j 1` against djxl, dwebp, a PNG decoder --
# One image of the photo, gray photo and graphics classes (quick mode: the
# photograph's 1024 x 768 centre) in a one-image archive per method and in
# the peers' files. Every decoder is a process of its own on one thread that
# writes the decoded file: PPM, or PGM for the gray image, except dwebp, whose
# only raw outputs are RGB (PPM) and RGBA (PAM). The runs of all commands of
# an image are interleaved, each round in another order; medians.
if ((WHOLE)); then
  W="$WORK/whole"
  mkdir -p "$W"
  WHOLE_IMAGES=(
    "flower photo /usr/share/libjxl-testdata/jxl/flower/flower.pnm"
    "camera gray-photo /usr/lib/python3/dist-packages/skimage/data/camera.png"
    "color-bars graphics /usr/share/libjxl-testdata/external/wide-gamut-tests/P3-sRGB-color-bars.png"
  )
  WHOLE_RUNS=$( ((QUICK)) && echo 7 || echo 11 )
  PNG_DECODERS="ImageMagick's convert"
  command -v pngtopam >/dev/null && PNG_DECODERS+=" and netpbm's pngtopam"
  add() {  # label, output file, command words
    local label=$1 out=$2; shift 2
    LABELS+=("$label") OUTS+=("$out") CMDS+=("$(printf '%q ' "$@")")
  }
  LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
  : > "$RESULTS/whole.dat"
  for spec in "${WHOLE_IMAGES[@]}"; do
    read -r name cls src <<< "$spec"
    # The source as PNM (what `tqv pack` and cjxl read) and as a level-9 PNG.
    ext=$("$PY" - "$src" "$W/$name" "$QUICK" <<'EOF'
import sys
from PIL import Image
src, out, quick = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
im = Image.open(src)
im = im.convert("L" if im.mode in ("L", "I;16", "I") else "RGB")
if quick and (im.width > 1024 or im.height > 768):
    w, h = min(im.width, 1024), min(im.height, 768)
    x0, y0 = (im.width - w) // 2, (im.height - h) // 2
    im = im.crop((x0, y0, x0 + w, y0 + h))
ext = "pgm" if im.mode == "L" else "ppm"
im.save(f"{out}.{ext}")
im.save(f"{out}.png", compress_level=9)
print(ext)
EOF
)
    pnm="$W/$name.$ext"
    LABELS=() CMDS=() OUTS=()
    for m in mode2 context mode1 match; do
      "$TQV" pack -q -f --method "$m" "$pnm" -o "$W/$name.$m.tqv"
      add "tqv $m" "$W/out.$m.$ext" "$TQV" extract -q -f -j 1 --format pnm "$W/$name.$m.tqv" -o "$W/out.$m.$ext"
    done
    for e in 7 9; do
      cjxl "$pnm" "$W/$name.e$e.jxl" -d 0 -e "$e" --quiet 2>/dev/null
      add "djxl -e $e" "$W/out.e$e.$ext" djxl "$W/$name.e$e.jxl" "$W/out.e$e.$ext" --num_threads=1 --quiet
    done
    cwebp -quiet -lossless -exact -z 6 "$W/$name.png" -o "$W/$name.webp"
    add "dwebp" "$W/out.webp.ppm" dwebp -quiet -ppm "$W/$name.webp" -o "$W/out.webp.ppm"
    add "PNG, ImageMagick convert" "$W/out.im.$ext" /usr/bin/convert -limit thread 1 "$W/$name.png" "$W/out.im.$ext"
    if command -v pngtopam >/dev/null; then
      LABELS+=("PNG, pngtopam") OUTS+=("$W/out.pam.$ext")
      CMDS+=("pngtopam $(printf '%q' "$W/$name.png") > $(printf '%q' "$W/out.pam.$ext")")
    fi
    n=${#CMDS[@]}
    # One run each to warm the page cache, and every output checked against
    # the source's pixels.
    for ((i = 0; i < n; i++)); do eval "${CMDS[$i]}" >/dev/null 2>&1 || { echo "bench: ${LABELS[$i]} failed on $name" >&2; exit 1; }; done
    "$PY" - "$pnm" "${OUTS[@]}" <<'EOF' || exit 1
import sys
from PIL import Image
src = Image.open(sys.argv[1])
for out in sys.argv[2:]:
    got = Image.open(out).convert(src.mode)
    if got.size != src.size or got.tobytes() != src.tobytes():
        sys.exit(f"bench: {out} differs from {sys.argv[1]}")
EOF
    for ((i = 0; i < n; i++)); do : > "$W/t.$i"; done
    # The shell's own clock: wall, user and system seconds to the millisecond,
    # with no timing process of its own in between.
    TIMEFORMAT='%3R %3U %3S'
    for ((r = 0; r < WHOLE_RUNS; r++)); do
      for ((j = 0; j < n; j++)); do
        i=$(( (j + r) % n ))
        rm -f "${OUTS[$i]}"
        { time eval "${CMDS[$i]}" >/dev/null 2>&1; } 2> "$W/time"
        awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$W/time" >> "$W/t.$i"
      done
    done
    for ((i = 0; i < n; i++)); do
      read -r wall cpu < <(medians "$W/t.$i")
      echo "$name $cls ${LABELS[$i]// /_} $wall $cpu" >> "$RESULTS/whole.dat"
    done
  done
  LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
  # The tables: every decoder's medians and its time against djxl and dwebp
  # on the same image, then the figures the decode-speed goals are set in.
  {
    echo "Whole processes, one thread each: \`tqv extract -j 1 --format pnm\` of a one-image archive per method"
    echo "(\`tqv pack --method M\`) against \`djxl --num_threads=1\` (files of \`cjxl -d 0 -e 7\` and \`-e 9\`),"
    echo "\`dwebp -ppm\` (\`cwebp -lossless -exact -z 6\`) and a PNG decoder process ($PNG_DECODERS; PNG level 9),"
    echo "each writing the decoded file (PPM, PGM for the gray image; dwebp PPM throughout), checked against the"
    echo "source. Wall seconds and CPU seconds, medians of $WHOLE_RUNS runs, the runs of all commands of an image"
    echo "interleaved$( ((QUICK)) && echo "; quick mode: the photograph's 1024 x 768 centre"). Load average $LOAD_BEFORE before, $LOAD_AFTER after."
    echo
    echo "| image | decoder | wall s | CPU s | ÷ djxl -e 7 | ÷ djxl -e 9 | ÷ dwebp |"
    echo "|---|---|---:|---:|---:|---:|---:|"
    awk '
      { img[NR] = $1; lab[NR] = $3; wall[NR] = $4; cpu[NR] = $5; ref[$1, $3] = $4 }
      END {
        for (i = 1; i <= NR; ++i) {
          n = lab[i]; gsub("_", " ", n)
          printf "| %s | %s | %s | %s | %.2f | %.2f | %.2f |\n", img[i], n,
                 wall[i] < 1 ? sprintf("%.3f", wall[i]) : sprintf("%.2f", wall[i]),
                 cpu[i] < 1 ? sprintf("%.3f", cpu[i]) : sprintf("%.2f", cpu[i]),
                 wall[i] / ref[img[i], "djxl_-e_7"], wall[i] / ref[img[i], "djxl_-e_9"], wall[i] / ref[img[i], "dwebp"] } }' \
      "$RESULTS/whole.dat"
    echo
    echo "The decode-speed goals, whole-process wall time against djxl on the effort-7 file (match: against dwebp):"
    echo
    echo "| image | mode-2 ÷ djxl -e 7 (goal ≤ 2.8) | context model ÷ djxl -e 7 (≤ 1.4) | mode-1 ÷ djxl -e 7 (≤ 0.5) | match ÷ dwebp (≤ 1.3) |"
    echo "|---|---:|---:|---:|---:|"
    awk '
      { if (!($1 in seen)) { seen[$1] = 1; img[++n] = $1 }; t[$1, $3] = $4 }
      END {
        for (i = 1; i <= n; ++i) {
          k = img[i]; e7 = t[k, "djxl_-e_7"]
          printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", k, t[k, "tqv_mode2"] / e7, t[k, "tqv_context"] / e7,
                 t[k, "tqv_mode1"] / e7, t[k, "tqv_match"] / t[k, "dwebp"] } }' "$RESULTS/whole.dat"
    echo
    echo "Measured $(date -u +%Y-%m-%d) at commit $COMMIT on $CPU ($CORES cores)."
  } > "$RESULTS/whole.md"
fi

# ---- Parallel extraction and packing of a 16-image archive ------------------
# The flower photograph cut into 4 x 4 tiles (quick mode: its 1024 x 768
# centre), and into 8 x 8 tiles for a 64-image archive.
if ((PARALLEL)); then
"$PY" - "$WORK" "$QUICK" <<'EOF'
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
fi

{
  echo "Size against PNG / decode MB/s per image class (one thread; the tables below have the details):"
  echo
  [[ -s $RESULTS/corpus.dat ]] && scripts/bench_summary.sh "$RESULTS/corpus.dat"
  for part in ratios whole corpus parallel; do
    [[ -s $RESULTS/$part.md ]] || continue
    echo
    [[ $part == ratios ]] && { echo "Decode time of each method divided by each peer's, in-process on one thread (below 1: faster), per class: the sums of the per-image medians of the same interleaved runs:"; echo; }
    cat "$RESULTS/$part.md"
    if [[ $part == ratios && -s $RESULTS/corpus.when ]]; then echo; cat "$RESULTS/corpus.when"; fi
  done
} > "$RESULTS/benchmark.md"
# ---- Chart ---------------------------------------------------------------------
CHART="$RESULTS/benchmark.png"
[[ -s $RESULTS/corpus.dat ]] && scripts/bench_chart.sh "$RESULTS/corpus.dat" "$CHART"

if ((PUBLISH)); then
  mkdir -p docs
  { echo "# Benchmark"; echo; echo "Made by \`scripts/bench.sh --publish\` (each part says its mode, commit and load average)."; echo
    echo "![decode speed and size against the peers](benchmark.png)"; echo; cat "$RESULTS/benchmark.md"; } > docs/benchmark.md
  cp "$CHART" docs/benchmark.png
fi
cat "$RESULTS/benchmark.md"
