#!/usr/bin/env bash
# Optional set-up step for the web page and its tests: Debian's emscripten
# (the WebAssembly build), Node.js (the command-line runner, the test driver)
# and Chromium (the page's tests, headless). Idempotent: apt-get runs only
# when a package is missing. Never fails its caller: without these packages
# the web build is not made and its tests are skipped with a message.
set -uo pipefail

PACKAGES=(
  emscripten   # em++, emcmake; links with node-acorn from /usr/share/nodejs
  chromium     # the page's tests in a real browser
)
# Node.js comes with emscripten; a node installed otherwise is kept.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
missingPackages "${PACKAGES[@]}"

if ((${#missing[@]} == 0)); then
  echo "setup-web: all packages present"
  exit 0
fi

echo "setup-web: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
if "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update && \
   DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y \
     --no-install-recommends "${missing[@]}"; then
  exit 0
fi
echo "setup-web: could not install ${missing[*]}; the WebAssembly build and the web tests will be skipped" >&2
exit 0
