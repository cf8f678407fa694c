#!/usr/bin/env bash
# The main job on the bundled sample: set up, build, write a small archive of
# stored images and extract it with the viewer's E command.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/setup.sh
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vaduzaro make_sample
out="$BUILD_DIR/sample"
rm -rf "$out"
mkdir -p "$out"
"$BUILD_DIR/tools/sample/make_sample" "$out/sample.tqv"
# Without a terminal on standard input the viewer names the files itself.
"$BUILD_DIR/front/vaduzaro" E "$out/sample.tqv" </dev/null
echo "files written:"
ls -l "$out"/*.BMP
