#!/usr/bin/env bash
# Builds the Windows program vaduzaro.exe with the MinGW-w64 cross compiler.
#   scripts/build-windows.sh [BUILD_DIR]     (default: build-windows)
# Extra CMake options can be passed in TQV_WINDOWS_CMAKE_ARGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}

if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 && ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "build-windows: the MinGW-w64 cross compiler is not installed (scripts/setup-windows.sh installs it)" >&2
  exit 2
fi

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_TOOLS=OFF \
  ${TQV_WINDOWS_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target vaduzaro
echo "$build/front/vaduzaro.exe"
