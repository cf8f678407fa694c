#!/usr/bin/env bash
# Packs a set of images with a reference `tqv` built from a git revision and
# with the one of the current build, and compares what they write: the
# archive bytes, the exit code and the messages, for every image and every
# set of pack options. A change that is meant to leave the encoder alone
# must show no difference.
#
#   scripts/compare_pack.sh [REV]
#
# REV defaults to where the current branch last took in main (the merge
# base), so that only the branch's own changes are compared.
#
# BUILD_DIR   the current build (default: build); its tqv is rebuilt first
# REF_TQV     a reference binary to use instead of building REV
# VECTORS_DIR the reference vectors, whose BMP files join the inputs
#             (default: ../shared/vectors beside the checkout)
# JOBS        parallel packs and build jobs (default: 6)
#
# Inputs: the benchmark corpus images that are installed (python3-skimage,
# libjxl-testdata, jbigkit-testdata), cut to at most 320 x 240 so that the
# run stays quick; the images the tests make; the vectors' BMP files.
set -euo pipefail
cd "$(dirname "$0")/.."
REV=${1:-$(git merge-base HEAD main)}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-6}
VECTORS_DIR=${VECTORS_DIR:-$(cd .. && pwd)/shared/vectors}
PY=/usr/bin/python3

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/in" "$WORK/ref" "$WORK/cur"

# ---- The two binaries -------------------------------------------------------
if [[ -n ${REF_TQV:-} ]]; then
  ref=$REF_TQV
else
  git rev-parse --verify -q "$REV^{commit}" >/dev/null || { echo "compare_pack: no revision $REV" >&2; exit 2; }
  mkdir -p "$WORK/src"
  git archive "$REV" | tar -x -C "$WORK/src"
  cmake -S "$WORK/src" -B "$WORK/src/build" -G Ninja -DTQV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$WORK/src/build" --target tqv -j "$JOBS" >/dev/null
  ref=$WORK/src/build/tools/tqv
fi
cmake --build "$BUILD_DIR" --target tqv -j "$JOBS" >/dev/null
cur=$BUILD_DIR/tools/tqv

# ---- Inputs -----------------------------------------------------------------
"$PY" - "$WORK/in" <<'EOF'
import os, sys
from PIL import Image
out = sys.argv[1]
sk = "/usr/lib/python3/dist-packages/skimage/data/"
corpus = [sk + n + ".png" for n in ("astronaut", "coffee", "chelsea", "camera", "moon", "page", "text",
                                    "logo", "horse", "coins", "color", "green_palette", "foo3x5x4indexed")]
corpus += ["/usr/share/libjxl-testdata/jxl/flower/flower.pnm",
           "/usr/share/libjxl-testdata/jxl/flower/flower_alpha.png",
           "/usr/share/jbigkit-testdata/sandra.pgm"]
for path in corpus:
    if not os.path.exists(path):
        continue
    im = Image.open(path)
    w, h = im.size
    cw, ch = min(w, 320), min(h, 240)
    x0, y0 = (w - cw) // 2, (h - ch) // 2
    im = im.crop((x0, y0, x0 + cw, y0 + ch))
    if im.mode not in ("1", "L", "P", "RGB", "RGBA"):
        im = im.convert("RGBA" if "A" in im.mode else "RGB")
    name = os.path.splitext(os.path.basename(path))[0]
    im.save(os.path.join(out, "corpus_" + name + ".png"))
EOF
for gen in tests/tool/tqv_make_test_images tests/mode2/make_mode2_images; do
  if [[ -x $BUILD_DIR/$gen ]]; then
    mkdir -p "$WORK/gen"
    "$BUILD_DIR/$gen" "$WORK/gen" >/dev/null 2>&1 || true
  fi
done
if [[ -d $WORK/gen ]]; then
  find "$WORK/gen" -maxdepth 1 -type f \( -name '*.png' -o -name '*.bmp' -o -name '*.pgm' -o -name '*.ppm' \) \
    -exec cp {} "$WORK/in/" \;
fi
if [[ -d $VECTORS_DIR ]]; then
  # The first image of every vector, named after its folder and vector.
  while IFS= read -r f; do
    rel=${f#"$VECTORS_DIR"/}
    cp "$f" "$WORK/in/vec_${rel//\//_}"
  done < <(find "$VECTORS_DIR" -name '*.0.bmp' | sort)
fi
count=$(find "$WORK/in" -type f | wc -l)

# ---- Packing ----------------------------------------------------------------
# Each line: a name for the option set, then the options.
OPTION_SETS=(
  "auto|"
  "stored|--method stored"
  "context|--method context"
  "match|--method match"
  "mode1|--method mode1"
  "mode2|--method mode2"
  "perchannel|--per-channel"
  "remap3|--remap-level 3"
  "notransforms|--transforms off"
)
jobs=()
for f in "$WORK"/in/*; do
  for set in "${OPTION_SETS[@]}"; do jobs+=("${set%%|*}|${set#*|}|$f"); done
done
# Packs one image with one option set with both binaries; prints a line
# for every difference.
one() {
  local name=${1%%|*} rest=${1#*|} opts file base side bin
  opts=${rest%%|*}
  file=${rest#*|}
  base=$(basename "$file").$name
  for side in ref cur; do
    if [[ $side == ref ]]; then bin=$REF; else bin=$CUR; fi
    # shellcheck disable=SC2086
    (cd "$W/$side" && "$bin" pack -v -j 2 $opts "$file" -o "$base.tqv" >"$base.out" 2>&1; echo $? >"$base.rc")
  done
  cmp -s "$W/ref/$base.rc" "$W/cur/$base.rc" || echo "DIFF exit code: $base"
  cmp -s "$W/ref/$base.out" "$W/cur/$base.out" || echo "DIFF messages: $base"
  if [[ -e $W/ref/$base.tqv || -e $W/cur/$base.tqv ]]; then
    cmp -s "$W/ref/$base.tqv" "$W/cur/$base.tqv" || echo "DIFF archive: $base"
  fi
}
export -f one
export REF=$ref CUR=$(realpath "$cur") W=$WORK
printf '%s\n' "${jobs[@]}" | xargs -d '\n' -P "$JOBS" -n 1 bash -c 'one "$1"' _ >"$WORK/diffs"
archives=$(find "$WORK/ref" -name '*.tqv' | wc -l)
if [[ -s $WORK/diffs ]]; then
  sort "$WORK/diffs"
  echo "compare_pack: $(wc -l <"$WORK/diffs") difference(s) against $REV ($count images, ${#OPTION_SETS[@]} option sets)" >&2
  exit 1
fi
echo "compare_pack: $count images x ${#OPTION_SETS[@]} option sets, $archives archives, byte-identical to $REV"
