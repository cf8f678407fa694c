#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/setup.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DTQV_WERROR=ON
cmake --build "$BUILD_DIR" -j "$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" </dev/null

# Sanitizer build of the tests, a short fuzz run and the damage sweep
# (TQV_QUICK=1 leaves them out).
if [ "${TQV_QUICK:-0}" != 1 ]; then
  scripts/robustness.sh
fi
