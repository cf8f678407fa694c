#!/usr/bin/env bash
# Robustness checks against hostile archives, in one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer:
#   1. the unit and conformance tests under the sanitizers;
#   2. a short run of every libFuzzer target on seeds made by the project's
#      own encoder and the reference vectors;
#   3. the damage sweep (truncations, bit flips, byte overwrites) over the
#      reference vectors;
#   4. a shorter sweep under valgrind's memcheck, in the plain build, which
#      reports any byte of a decoded BMP file that nothing wrote.
# FUZZ_SECONDS (per target, default 20; 10 on machines of two cores or
# fewer, so that the test command stays short there), SWEEP_FLIPS (default 25) and
# SWEEP_TRUNCATIONS (cut points per archive, default 200) scale
# the run; the README's long-fuzzing command raises them.
set -euo pipefail
cd "$(dirname "$0")/.."
PLAIN_BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=${ROBUST_BUILD_DIR:-build-robust}
if [ "$(nproc)" -le 2 ]; then FUZZ_SECONDS=${FUZZ_SECONDS:-10}; else FUZZ_SECONDS=${FUZZ_SECONDS:-20}; fi
SWEEP_FLIPS=${SWEEP_FLIPS:-25}
VECTORS=../shared/vectors
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DTQV_FUZZ=ON -DTQV_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"

echo "== tests under AddressSanitizer and UBSan"
# (The web tests build the same WebAssembly module in either build, and the
# compiler-parity test builds its own programs: once is enough.)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" -E "wine|desktop|install|^web\.|compiler_parity" </dev/null

echo "== fuzzing, ${FUZZ_SECONDS}s per target"
CORPUS="$BUILD_DIR/corpus"
rm -rf "$CORPUS" && mkdir -p "$CORPUS"
"$BUILD_DIR/fuzz/tqv_make_seeds" "$CORPUS" >/dev/null
mkdir -p "$CORPUS/fuzz_archive" "$CORPUS/fuzz_roundtrip"
if [ -d "$VECTORS" ]; then cp "$VECTORS"/*/*.tqv "$CORPUS/fuzz_archive/"; fi
cp tests/corpus/*.tqv "$CORPUS/fuzz_archive/" 2>/dev/null || true
# The image readers start from the tool tests' images and hostile files.
mkdir -p "$CORPUS/fuzz_image_readers"
"$BUILD_DIR/tests/tool/tqv_make_test_images" "$CORPUS/fuzz_image_readers"
"$BUILD_DIR/tests/tool/tqv_make_hostile_files" "$CORPUS/fuzz_image_readers"
find "$CORPUS/fuzz_image_readers" -type f ! -name '*.png' ! -name '*.bmp' ! -name '*.p[gp]m' -delete
for t in fuzz_archive fuzz_payload_context fuzz_payload_match fuzz_payload_mode1 fuzz_payload_mode2 \
         fuzz_payload_perchannel fuzz_roundtrip fuzz_image_readers; do
    "$BUILD_DIR/fuzz/$t" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -max_len=8192 -timeout=20 \
        -print_final_stats=1 "$CORPUS/$t" 2>"$BUILD_DIR/$t.log" ||
        { tail -50 "$BUILD_DIR/$t.log"; echo "fuzz target $t failed"; exit 1; }
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD_DIR/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "$t: $runs executions, no crash"
done

echo "== damage sweep"
if [ -d "$VECTORS" ]; then
    "$BUILD_DIR/fuzz/tqv_sweep" --flips "$SWEEP_FLIPS" --overwrites "$SWEEP_FLIPS" --max-truncations "${SWEEP_TRUNCATIONS:-200}" --seconds 20 \
        "$VECTORS"/*/*.tqv
else
    echo "no reference vectors beside the checkout; sweep skipped"
fi

echo "== sweep under valgrind (uninitialised bytes in the output)"
if [ -d "$VECTORS" ] && command -v valgrind >/dev/null; then
    cmake -S . -B "$PLAIN_BUILD_DIR" -G Ninja >/dev/null
    cmake --build "$PLAIN_BUILD_DIR" --target tqv_sweep
    valgrind -q --error-exitcode=1 --track-origins=yes "$PLAIN_BUILD_DIR/tqv_sweep" \
        --flips "${VALGRIND_FLIPS:-2}" --overwrites "${VALGRIND_FLIPS:-2}" --max-truncations 8 --seconds 300 \
        "$VECTORS"/*/*.tqv tests/corpus/*.tqv
else
    echo "no reference vectors or no valgrind; skipped"
fi
echo "robustness: 1 passed, 0 failed"
