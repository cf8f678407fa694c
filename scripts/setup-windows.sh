#!/usr/bin/env bash
# Optional set-up step for the Windows build and its end-to-end tests under
# Wine: the MinGW-w64 cross compiler, Wine, a virtual X display and the X
# tools the tests drive it with. Idempotent: apt-get runs only when a package
# is missing. Never fails its caller: without these packages the Wine tests
# are skipped with a message that says so.
set -uo pipefail

PACKAGES=(
  g++-mingw-w64-x86-64   # cross compiler for vaduzaro.exe
  wine                   # runs the Windows program and its test probe
  wine64
  xvfb                   # virtual X display
  xdotool                # finds windows, types keys, clicks
  x11-utils              # xwininfo
  imagemagick            # import: screenshots
)

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
missingPackages "${PACKAGES[@]}"

if ((${#missing[@]} == 0)); then
  echo "setup-windows: all packages present"
  exit 0
fi

echo "setup-windows: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
# Wine's recommended packages (fonts, X extensions) are needed for its windows.
if "${SUDO[@]}" apt-get update && \
   DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y "${missing[@]}"; then
  exit 0
fi
echo "setup-windows: could not install ${missing[*]}; the Windows build and the Wine tests will be skipped" >&2
exit 0
