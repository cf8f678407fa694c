# Sourced by the desktop tests: their checks, their set-up and a virtual X
# display of their own.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# require_tools "PACKAGES" TOOL...: exits 77 (skipped), naming the Debian
# packages, when a tool is not on PATH.
require_tools() {
  local packages=$1 tool missing=()
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    echo "SKIPPED: missing ${missing[*]} (packages $packages)"
    exit 77
  fi
}

# prepare_work WORKDIR FIXTURE: an empty work folder with the test archives.
prepare_work() {
  rm -rf "$1" && mkdir -p "$1" || exit 1
  "$2" "$1" || { echo "FAIL: cannot write the test archives"; exit 1; }
}

# finish_checks: the closing line and the exit code.
finish_checks() {
  if ((failures)); then echo "$failures failure(s)"; exit 1; fi
  echo "all passed"
  exit 0
}
#
# start_xvfb WORKDIR WIDTH HEIGHT: starts Xvfb on a display number it picks
# itself, sets XVFB_DISPLAY (":N") and XVFB_PID; returns 1 when it does not come up.
start_xvfb() {
  local work=$1 width=$2 height=$3
  Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  XVFB_PID=$!
  local _
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  if [[ ! -s $work/display ]]; then
    echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; return 1
  fi
  XVFB_DISPLAY=":$(head -n1 "$work/display")"
}

stop_xvfb() {
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
  XVFB_PID=
}

# A display number no X server has.
dead_display() {
  local n=99
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  echo ":$n"
}
