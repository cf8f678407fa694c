#!/usr/bin/env bash
# Decode speed of the web page's WebAssembly build against the native build
# on the benchmark photograph (flower, 2268 x 1512, from libjxl-testdata):
#   scripts/bench-web.sh [RUNS]
# Builds the native tool in build-bench/ and the page in build-wasm/, packs the
# photograph with each method into build-bench/web/ and prints a table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
photo=/usr/share/libjxl-testdata/jxl/flower/flower.pnm

"$root/scripts/setup-web.sh"
if [[ ! -f $photo ]]; then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends libjxl-testdata
fi
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" --target tqv
site=$("$root/scripts/build-wasm.sh" "$root/build-wasm" | tail -n 1)
node "$root/bench/web_bench.js" "$root/build-bench/tools/tqv" "$site" "$photo" "$root/build-bench/web" "${1:-3}"
