#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent:
# apt-get runs only when a package is missing.
set -euo pipefail

# Optional step, kept apart: MinGW-w64, Wine and the X tools for the Windows
# build and its tests under Wine. It never fails; without those packages the
# Wine tests are reported as skipped.
"$(dirname "$0")/setup-windows.sh"
# Optional step, kept apart: the packages of the desktop integration (MIME
# type, file magic, gdk-pixbuf loader, Qt image plugins). It never fails;
# without them those pieces are not built and their tests are skipped.
"$(dirname "$0")/setup-desktop.sh"
# Likewise for the web page: emscripten, node and chromium; without them its
# tests are reported as skipped.
"$(dirname "$0")/setup-web.sh"
# Optional too: the Python module, its Pillow plugin and their tests.
"$(dirname "$0")/setup-python.sh"

# One package a line; add new needs here (a comment says who needs it).
PACKAGES=(
  build-essential   # compiler, make, libc headers
  g++
  cmake
  ninja-build
  googletest        # GoogleTest sources
  libgtest-dev      # GoogleTest, found by find_package(GTest)
  libpng-dev        # the tqv tool reads and writes PNG
  pkg-config        # the installed-library test checks tqv.pc
  clang             # fuzz targets and the sanitizer build
  libclang-rt-14-dev  # libFuzzer and the sanitizer runtimes
  valgrind          # robustness: no uninitialised byte reaches a decoded file
  time              # tests/tool: the peak memory of the tool's runs (/usr/bin/time)
  # desktop: viewer windows (SDL2) and the tests on a virtual X display
  libsdl2-dev       # viewer windows of the POSIX build
  libx11-dev        # the X11 clipboard owner (C) and the window frame sizes
  libwayland-dev    # the Wayland clipboard owner (C): libwayland-client, wayland-scanner
  wayland-protocols # xdg-shell, the Wayland clipboard owner's focus window
  xclip             # tests/desktop: pastes on X11 (and serves C in builds without Xlib)
  wl-clipboard      # tests/desktop: pastes on Wayland (and serves C in builds without libwayland)
  weston            # tests/desktop: a Wayland compositor with the core clipboard protocol only
  sway              # tests/desktop: a Wayland compositor with data-control, on its headless backend
  xvfb              # tests/desktop: virtual X display
  xdotool           # tests/desktop: find, focus and close windows
  x11-utils         # tests/desktop: xwininfo
  imagemagick       # tests/desktop: screenshots (import) and pixel checks (convert)
  openbox           # tests/desktop: a window manager for frame sizes and close requests
  bash-completion   # tests/tool: the tqv completion driven through bash-completion's functions
  man-db            # tests/tool: the man pages render with man -l
)

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
missingPackages "${PACKAGES[@]}"

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
# Other installs may be running: wait for the package lock instead of failing.
"${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
  "${missing[@]}"
