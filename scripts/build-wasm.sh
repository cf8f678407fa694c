#!/usr/bin/env bash
# Builds the WebAssembly module and the web page with Debian's emscripten:
#   scripts/build-wasm.sh [BUILD_DIR]     (default: build-wasm)
# The page, the module and the node runner end up in BUILD_DIR/site.
# Exits 77 when emscripten or node is not installed (scripts/setup-web.sh
# installs them). Extra CMake options can be passed in TQV_WASM_CMAKE_ARGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-wasm}

for tool in emcmake em++ node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-wasm: $tool is not installed (scripts/setup-web.sh installs it)" >&2
    exit 77
  fi
done
# Debian's emscripten runs its JavaScript optimiser with node, which finds
# the acorn parser only among Debian's node modules.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
# Only the portable kernels: the vector ones are written for x86.
# shellcheck disable=SC2086
emcmake cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DTQV_WERROR=ON -DTQV_BUILD_TESTS=OFF -DTQV_BUILD_TOOLS=OFF -DTQV_PORTABLE_KERNELS=ON \
  -Wno-dev ${TQV_WASM_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target tqv_site -j "${TQV_JOBS:-$(nproc)}"
echo "$build/site"
