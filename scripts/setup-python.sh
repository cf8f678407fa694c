#!/usr/bin/env bash
# Optional set-up step for the Python module and its Pillow plugin: Debian's
# interpreter headers, pybind11, pytest, NumPy, Pillow and the offline wheel
# tools. Idempotent: apt-get runs only when a package is missing. Never fails
# its caller: without these packages the module is not built and its tests are
# reported as skipped.
set -uo pipefail

PACKAGES=(
  python3-dev          # Python.h of /usr/bin/python3
  pybind11-dev         # the module's bindings (find_package(pybind11))
  python3-pytest       # the module's tests
  python3-numpy        # decoded images as arrays
  python3-pil          # the Pillow plugin
  python3-venv         # the wheel installed into a fresh venv by the tests
  python3-pip          # pip wheel --no-build-isolation --no-index
  python3-setuptools   # the wheel's build backend
  python3-wheel
)

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
missingPackages "${PACKAGES[@]}"

if ((${#missing[@]} == 0)); then
  echo "setup-python: all packages present"
  exit 0
fi

echo "setup-python: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
if "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update && \
   DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"; then
  exit 0
fi
echo "setup-python: could not install ${missing[*]}; the Python module will not be built and its tests will be skipped" >&2
exit 0
