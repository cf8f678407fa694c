#!/usr/bin/env bash
# C on a desktop of its own: X11 on a virtual X display (Xvfb); Wayland on
# weston, through the core protocol (weston's X11 backend on a virtual X
# display: its headless backend has no seat, and a clipboard belongs to a
# seat); or Wayland on sway's headless backend, through data-control (sway
# refuses to run as root, so root runs it as nobody). For the first image of
# archives of every depth the clipboard offers image/png, whose pixels are
# the picture as the viewer shows it, and image/bmp, the bytes that E writes;
# each C replaces the one before, whose serving process then ends, as does
# the last one once another program takes the clipboard. On X11 also the
# TARGETS list, the hand-made BMP of a multi-image archive, and C without a
# display. Exit code 77 (skipped) when a tool is missing or the build hands
# the picture to that desktop's clipboard tool instead of owning the
# clipboard.
#
# usage: clipboard_test.sh x11|weston|sway OWN VADUZARO DESKTOP_FIXTURE WORKDIR
#   OWN: 1 when the build has its own clipboard owner for that desktop.
set -u

MODE=$1
OWN=$2
VADUZARO=$3
FIXTURE=$4
WORK=$5

# shellcheck source=tests/desktop/desktop_test_lib.sh
. "$(dirname "$0")/desktop_test_lib.sh"
case $MODE in
  x11) require_tools "xvfb xclip imagemagick" Xvfb xclip convert ;;
  weston) require_tools "xvfb weston wl-clipboard imagemagick" Xvfb weston wl-paste wl-copy convert ;;
  sway) require_tools "sway util-linux wl-clipboard imagemagick" sway setpriv wl-paste wl-copy convert ;;
  *) echo "usage: clipboard_test.sh x11|weston|sway OWN VADUZARO DESKTOP_FIXTURE WORKDIR"; exit 2 ;;
esac
prepare_work "$WORK" "$FIXTURE"

owners=()
COMPOSITOR_PID=
cleanup() {
  for p in "${owners[@]}"; do kill "$p" 2>/dev/null; done
  [[ -n $COMPOSITOR_PID ]] && kill "$COMPOSITOR_PID" 2>/dev/null && wait "$COMPOSITOR_PID" 2>/dev/null
  [[ -n ${XDG_RUNTIME_DIR:-} && $XDG_RUNTIME_DIR == */tqv-wayland.* ]] && rm -rf "$XDG_RUNTIME_DIR"
  stop_xvfb
}
trap cleanup EXIT

unset WAYLAND_DISPLAY
if [[ $MODE == x11 ]]; then
  start_xvfb "$WORK" 640 480 || exit 1
  export DISPLAY=$XVFB_DISPLAY
  targets() { timeout 10 xclip -o -selection clipboard -t TARGETS; }
  paste() { timeout 10 xclip -o -selection clipboard -t "$1"; }
  take() { echo taken | timeout 10 xclip -selection clipboard -i 2>/dev/null; }
  list_word=TARGETS
else
  # The compositor's socket lives in a runtime directory of the test's own,
  # under /tmp, where nobody (below) reaches it whatever the build folder's
  # permissions.
  XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tqv-wayland.XXXXXX") || exit 1
  export XDG_RUNTIME_DIR
  if [[ $MODE == weston ]]; then
    start_xvfb "$WORK" 640 480 || exit 1
    DISPLAY=$XVFB_DISPLAY weston --no-config --backend=x11-backend.so --socket=wl-clip --idle-time=0 \
      >"$WORK/compositor.log" 2>&1 &
    socket=wl-clip
  else
    : >"$XDG_RUNTIME_DIR/config"
    as=()
    if (($(id -u) == 0)); then
      chown -R nobody "$XDG_RUNTIME_DIR"
      as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    fi
    env -u DISPLAY HOME="$XDG_RUNTIME_DIR" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
      "${as[@]}" sway -c "$XDG_RUNTIME_DIR/config" >"$WORK/compositor.log" 2>&1 &
    socket=wayland-1
  fi
  COMPOSITOR_PID=$!
  for _ in $(seq 100); do
    [[ $MODE == sway ]] && socket=$(cd "$XDG_RUNTIME_DIR" && ls | grep -m1 -x 'wayland-[0-9]*')
    [[ -n $socket && -S $XDG_RUNTIME_DIR/$socket ]] && break
    sleep 0.1
  done
  if [[ ! -S $XDG_RUNTIME_DIR/$socket ]]; then
    echo "FAIL: $MODE did not start"; cat "$WORK/compositor.log"; exit 1
  fi
  export WAYLAND_DISPLAY=$socket
  unset DISPLAY
  targets() { timeout 10 wl-paste --list-types; }
  paste() { timeout 10 wl-paste --no-newline --type "$1"; }
  take() { echo taken | timeout 10 wl-copy 2>/dev/null; }
  list_word="the type list"
fi

# The serving process of C on ARCHIVE: its pid, if it is running (a zombie
# has ended).
owner_of() {
  ps -eo pid=,stat=,args= | awk -v want="$VADUZARO C $1" '
    { pid = $1; st = $2; $1 = ""; $2 = ""; sub(/^ +/, "") }
    $0 == want && st !~ /^Z/ { print pid }'
}
# Waits up to 5 s for process $1 to end.
ended() {
  local i
  for i in $(seq 50); do
    [[ -z $(ps -o stat= -p "$1" 2>/dev/null | grep -v '^Z') ]] && return 0
    sleep 0.1
  done
  return 1
}

# --- no display, and a build without an owner: the message and exit code 10 -
if [[ $MODE == x11 ]]; then
  nodesk=("env -u DISPLAY -u WAYLAND_DISPLAY" "env DISPLAY=$(dead_display)")
  ((OWN)) || nodesk+=("env PATH=/nonexistent")
  for how in "${nodesk[@]}"; do
    timeout 15 $how "$VADUZARO" C "$WORK/quad100x50.tqv" >"$WORK/nodesk.out" 2>&1 </dev/null
    rc=$?
    if ((rc == 10)) && grep -q "Can't copy to the clipboard: " "$WORK/nodesk.out"; then
      pass "C with $how: exit code 10, '$(tail -n1 "$WORK/nodesk.out" | head -c 200)'"
    else
      fail "C with $how: exit code $rc"; cat "$WORK/nodesk.out"
    fi
  done
fi
if ! ((OWN)); then
  # As before the owner: the BMP alone, through xclip or wl-copy.
  archive=$WORK/copy-rgb24.tqv
  (cd "$WORK" && "$VADUZARO" E "$archive" </dev/null >/dev/null 2>&1)
  "$VADUZARO" C "$archive" >"$WORK/tool.out" 2>&1 </dev/null || { fail "C through the tool"; cat "$WORK/tool.out"; }
  paste image/bmp | cmp -s - "$WORK/copy-rgb24.BMP" && pass "the tool serves E's file as image/bmp" ||
    fail "the tool does not serve E's file"
  take
  if ((failures)); then echo "$failures failure(s)"; exit 1; fi
  echo "SKIPPED: this build has no clipboard owner of its own for $MODE (no Xlib, or no libwayland-client," \
       "wayland-scanner and wayland-protocols, at configure time): no image/png"
  exit 77
fi

# --- every depth: both types, the pixels as shown, the BMP of E -------------
previous=
for rgb in "$WORK"/copy-*.rgb; do
  name=$(basename "$rgb" .rgb)
  archive=$WORK/$name.tqv
  (cd "$WORK" && "$VADUZARO" E "$archive" </dev/null >/dev/null 2>&1) || fail "$name: E failed"
  # With the tools out of reach: the owner needs none.
  env PATH=/nonexistent "$VADUZARO" C "$archive" >"$WORK/$name.out" 2>&1 </dev/null
  rc=$?
  if ((rc != 0)); then
    fail "$name: C exit code $rc"; cat "$WORK/$name.out"; continue
  fi
  owner=$(owner_of "$archive")
  [[ -n $owner ]] && owners+=("$owner")
  [[ -n $owner ]] || fail "$name: no process serves the clipboard"
  if [[ -n $previous ]]; then
    ended "$previous" && pass "$name: the previous owner ended" || fail "$name: the previous owner $previous still runs"
  fi
  previous=$owner

  types=$(targets | sort | tr '\n' ' ')
  if [[ $MODE == x11 ]]; then want="TARGETS TIMESTAMP image/bmp image/png "; else want="image/bmp image/png "; fi
  [[ $types == "$want" ]] && pass "$name: $list_word '$types'" || fail "$name: $list_word '$types', want '$want'"

  paste image/png >"$WORK/$name.got.png"
  if [[ $(head -c 8 "$WORK/$name.got.png" | od -An -tx1 | tr -d ' ') == 89504e470d0a1a0a ]] &&
     convert "$WORK/$name.got.png" -depth 8 "rgb:$WORK/$name.got.rgb" 2>"$WORK/$name.convert" &&
     cmp -s "$WORK/$name.got.rgb" "$rgb"; then
    pass "$name: image/png shows the picture ($(stat -c %s "$WORK/$name.got.png") bytes)"
  else
    fail "$name: image/png does not show the picture"; cat "$WORK/$name.convert" 2>/dev/null
  fi
  paste image/bmp >"$WORK/$name.got.bmp"
  cmp -s "$WORK/$name.got.bmp" "$WORK/$name.BMP" && pass "$name: image/bmp is E's file" ||
    fail "$name: image/bmp differs from E's file"
done

if [[ $MODE == x11 ]]; then
  "$VADUZARO" C "$WORK/three.tqv" >"$WORK/three.out" 2>&1 </dev/null || fail "three: C failed"
  owner=$(owner_of "$WORK/three.tqv")
  [[ -n $owner ]] && owners+=("$owner")
  ended "$previous" || fail "three: the previous owner $previous still runs"
  previous=$owner
  paste image/bmp | cmp -s - "$WORK/three.first.bmp" && pass "three: image/bmp is the first image's BMP" ||
    fail "three: image/bmp differs from the first image's BMP"
  # A target that is not offered is refused.
  [[ -z $(paste text/plain 2>/dev/null) ]] && pass "three: text/plain refused" || fail "three: text/plain served"
fi

# --- another program takes the clipboard: the owner ends --------------------
take
if [[ -n $previous ]] && ended "$previous"; then
  pass "owner ended when another program took the clipboard"
else
  fail "owner ${previous:-?} still runs after another program took the clipboard"
fi
[[ $(paste text/plain) == taken* ]] && pass "the other program's content is pasted" || fail "the clipboard lost the new content"

finish_checks
