#!/usr/bin/env bash
# Optional set-up step for the desktop integration (desktop/): the MIME
# database and gio, file (libmagic), the desktop-file checker, gdk-pixbuf's
# headers, thumbnailer and Python binding, and Qt 5 and Qt 6 for the image
# plugins. Idempotent: apt-get runs only when a package is missing. Never
# fails its caller: a piece whose packages cannot be installed is not built
# and its tests are reported as skipped.
set -uo pipefail

PACKAGES=(
  shared-mime-info        # update-mime-database: the image/x-tqv type
  libglib2.0-bin          # gio info: what the desktop takes a file for
  file                    # file -C / file -m: the magic entry, compiled and checked with libmagic's own front end
  desktop-file-utils      # desktop-file-validate
  libgdk-pixbuf-2.0-dev   # the gdk-pixbuf loader module
  python3-gi              # the loader's pixel check through the gdk-pixbuf API
  gir1.2-gdkpixbuf-2.0
  qtbase5-dev             # the Qt image plugin for Qt 5 (Gwenview, Dolphin)
)
# Packages whose name differs between releases or that a release may lack:
# the first name of each group that apt knows is taken.
OPTIONAL_GROUPS=(
  "gdk-pixbuf-thumbnailer libgdk-pixbuf2.0-bin"   # gdk-pixbuf-thumbnailer
  "qt6-base-dev"                                  # the Qt image plugin for Qt 6
)
for group in "${OPTIONAL_GROUPS[@]}"; do
  for name in $group; do
    if apt-cache show "$name" >/dev/null 2>&1; then
      PACKAGES+=("$name")
      break
    fi
  done
done

# shellcheck source=scripts/packages.sh
. "$(dirname "$0")/packages.sh"
missingPackages "${PACKAGES[@]}"

if ((${#missing[@]} == 0)); then
  echo "setup-desktop: all packages present"
  exit 0
fi

echo "setup-desktop: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
APT=("${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600)
if "${APT[@]}" update && \
   DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y --no-install-recommends "${missing[@]}"; then
  exit 0
fi
# Install what can be installed, one at a time, so that one missing package
# does not keep the others out.
for pkg in "${missing[@]}"; do
  DEBIAN_FRONTEND=noninteractive "${APT[@]}" install -y --no-install-recommends "$pkg" >/dev/null 2>&1 ||
    echo "setup-desktop: could not install $pkg; the pieces that need it are skipped" >&2
done
exit 0
