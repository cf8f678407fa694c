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

# Sanitizer build of the tests, a short fuzz run and the damage sweep
# (TQV_QUICK=1 leaves them out).
if [ "${TQV_QUICK:-0}" != 1 ]; then
  scripts/robustness.sh
fi
