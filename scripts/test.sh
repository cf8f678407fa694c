#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/setup.sh
# Every include goes down the layers (the README's Layout); checked before
# anything is built, so that a wrong include fails fast.
/usr/bin/python3 scripts/check_layers.py
cmake -S . -B "$BUILD_DIR" -G Ninja -DTQV_WERROR=ON
cmake --build "$BUILD_DIR" -j "$(nproc)"
# The desktop and Wine runs drive real windows; one that loses a race with a
# busy machine gets a second try (a real fault fails both).
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --repeat until-pass:2 </dev/null

# The portable kernels alone (no vector instructions in the hot loops) with
# the flush to zero done in software and the processor's mode left off, as a
# target without vector instructions or that mode (WebAssembly) runs them:
# the unit tests with the conformance vectors, on a build of just what they
# need.
PORTABLE_DIR=${PORTABLE_DIR:-$BUILD_DIR-portable}
cmake -S . -B "$PORTABLE_DIR" -G Ninja -DTQV_WERROR=ON -DTQV_PORTABLE_KERNELS=ON -DTQV_SOFT_FTZ=ON >/dev/null
cmake --build "$PORTABLE_DIR" -j "$(nproc)" --target tqv_tests
ctest --test-dir "$PORTABLE_DIR" -L unit --output-on-failure -j "$(nproc)" </dev/null

# Sanitizer build of the tests, a short fuzz run and the damage sweep
# (TQV_QUICK=1 leaves them out).
if [ "${TQV_QUICK:-0}" != 1 ]; then
  scripts/robustness.sh
fi
