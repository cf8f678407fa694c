# Sourced by the setup scripts: missingPackages PKG... fills the array
# `missing` with the packages dpkg does not report as installed.
missingPackages() {
  missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
}
