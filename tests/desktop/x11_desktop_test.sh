#!/usr/bin/env bash
# The viewer on a virtual X display of its own (Xvfb): window titles, sizes
# and positions, the picture on the screen, closing by key and by
# double-click, the exit code, and O without a display. (C has
# clipboard_test.sh.) Exit code 77 (skipped) when the X tools are missing.
#
# usage: x11_desktop_test.sh VADUZARO DESKTOP_FIXTURE WORKDIR
set -u

VADUZARO=$1
FIXTURE=$2
WORK=$3

# shellcheck source=tests/desktop/desktop_test_lib.sh
. "$(dirname "$0")/desktop_test_lib.sh"
require_tools "xvfb xdotool x11-utils imagemagick" Xvfb xdotool xwininfo import convert
prepare_work "$WORK" "$FIXTURE"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  stop_xvfb
}
trap cleanup EXIT

SCREEN_W=800
SCREEN_H=600
start_xvfb "$WORK" $SCREEN_W $SCREEN_H || exit 1
export DISPLAY=$XVFB_DISPLAY
unset WAYLAND_DISPLAY
echo "display $DISPLAY"

# Waits for a visible window whose title matches; prints its id.
window() { timeout 10 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n1; }
geometry() { [[ -n $1 ]] && xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
  /Width:/{w=$2} /Height:/{h=$2} END{print w "x" h "+" x "+" y}'; }
pixel() { convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}' | head -n1; }
# Waits up to 10 s for process $1 to end; sets rc to its exit code (124 if it does not).
finish() {
  local i
  for i in $(seq 100); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; rc=$?; return; fi
    sleep 0.1
  done
  kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; rc=124
}
press() { xdotool windowfocus --sync "$1" && xdotool key "$2"; }
doubleclick() { xdotool mousemove --window "$1" 20 20 click --repeat 2 --delay 60 "${2:-1}"; }

# --- one image per archive: size, title, position, picture, closing ----------
#   archive        title part            client size  closed by
cases=(
  "quad100x50     100x50x24,\ size\ -\ 15000  400x200  key:a"
  "pal16x16       16x16x8,\ size\ -\ 256      256x256  key:Escape"
  "wide900x400    900x400x1,\ size\ -\ 45200  788x350  doubleclick"
)
for c in "${cases[@]}"; do
  eval "set -- $c"
  name=$1 head=$2 size=$3 how=$4
  "$VADUZARO" O "$WORK/$name.tqv" >"$WORK/$name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  id=$(window "^File $name\.tqv")
  if [[ -z $id ]]; then
    fail "$name: no window"; cat "$WORK/$name.out"; kill "$pid" 2>/dev/null; continue
  fi
  title=$(xdotool getwindowname "$id")
  [[ $title == "File $name.tqv, image $head" ]] && pass "$name: title '$title'" || fail "$name: title '$title'"
  geo=$(geometry "$id")
  w=${size%x*}
  [[ ${geo%%+*} == "$size" ]] && pass "$name: client $size" || fail "$name: client ${geo%%+*}, want $size"
  x=$(cut -d+ -f2 <<<"$geo")
  [[ $x == $(((SCREEN_W - w) / 2)) ]] && pass "$name: centred at x=$x" || fail "$name: at x=$x"

  if [[ $name == quad100x50 ]]; then
    # Red, green over blue, white; smooth filtering blends across the middle.
    import -window "$id" "$WORK/$name.png"
    got="$(pixel "$WORK/$name.png" 100 50) $(pixel "$WORK/$name.png" 300 50)"
    got+=" $(pixel "$WORK/$name.png" 100 150) $(pixel "$WORK/$name.png" 300 150)"
    [[ $got == "#FF0000 #00FF00 #0000FF #FFFFFF" ]] && pass "$name: picture" || fail "$name: picture $got"
    mid=$(pixel "$WORK/$name.png" 199 50)
    r=$((16#${mid:1:2})) g=$((16#${mid:3:2}))
    ((r > 30 && r < 225 && g > 30 && g < 225)) && pass "$name: smooth edge $mid" || fail "$name: edge $mid not blended"
  fi

  if [[ $name == pal16x16 ]]; then
    # Keys without a character and single clicks leave the window open.
    press "$id" Left && xdotool key shift F1 && xdotool mousemove --window "$id" 30 30 click 1
    sleep 0.7
    kill -0 "$pid" 2>/dev/null && pass "$name: open after Left, Shift, F1 and a click" ||
      fail "$name: closed by a key without a character or a single click"
  fi

  case $how in
    key:*) press "$id" "${how#key:}" ;;
    doubleclick) doubleclick "$id" ;;
  esac
  finish "$pid"
  [[ $rc == 0 ]] && pass "$name: closed by $how, exit code 0" || { fail "$name: exit code $rc after $how"; cat "$WORK/$name.out"; }
done

# --- three images: three windows, the first in front, ends with the last -----
"$VADUZARO" O "$WORK/three.tqv" >"$WORK/three.out" 2>&1 &
pid=$!
pids+=("$pid")
declare -A want=([1]="5x3x24, size - 45, number: 1 320x192" [2]="30x20x8, size - 600, number: 2 480x320"
                 [3]="40x8x1, size - 40, number: 3 320x64")
ids=()
for n in 1 2 3; do
  id=$(window "^File three\.tqv, .*, number: $n\$")
  ids[n]=$id
  if [[ -z $id ]]; then fail "three: no window $n"; continue; fi
  got="$(xdotool getwindowname "$id" | sed 's/^File three\.tqv, image //') $(geometry "$id" | cut -d+ -f1)"
  [[ $got == "${want[$n]}" ]] && pass "three: window $n '$got'" || fail "three: window $n '$got', want '${want[$n]}'"
done
if [[ -n ${ids[1]} && -n ${ids[2]} && -n ${ids[3]} ]]; then
  # xwininfo lists the children of the root from the top of the stack down.
  top=$(xwininfo -root -children | grep -o '0x[0-9a-f]*' | while read -r w; do
          for n in 1 2 3; do (( w == ids[n] )) && echo "$n"; done; done | head -n1)
  [[ $top == 1 ]] && pass "three: first image's window in front" || fail "three: window $top in front"
  press "${ids[2]}" q
  sleep 0.5
  kill -0 "$pid" 2>/dev/null && pass "three: still running with two windows" || fail "three: ended too early"
  doubleclick "${ids[1]}" 3  # the right button
  sleep 0.5
  kill -0 "$pid" 2>/dev/null && pass "three: still running with one window" || fail "three: ended too early"
  press "${ids[3]}" x
fi
finish "$pid"
[[ $rc == 0 ]] && pass "three: exit code 0 after the last window" || { fail "three: exit code $rc"; cat "$WORK/three.out"; }

# --- file names in titles: UTF-8 as it is, other bytes as '?' ----------------
for pair in $'caf\xc3\xa9:caf\xc3\xa9' $'caf\xe9:caf?'; do
  file=${pair%%:*} shown=${pair#*:}
  cp "$WORK/pal16x16.tqv" "$WORK/$file.tqv"
  "$VADUZARO" O "$WORK/$file.tqv" >"$WORK/name.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  id=$(window "^File caf")
  title=$(xdotool getwindowname "$id" 2>/dev/null)
  [[ $title == "File $shown.tqv, image 16x16x8, size - 256" ]] && pass "title '$title'" || fail "title '$title' for $shown"
  [[ -n $id ]] && press "$id" a
  finish "$pid"
  [[ $rc == 0 ]] || fail "$shown: exit code $rc"
done

# --- under a window manager: its frame in the metrics, its close request ------
if command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
  wm=$!
  pids+=("$wm")
  for _ in $(seq 50); do xprop -root _NET_SUPPORTED 2>/dev/null | grep -q _NET_REQUEST_FRAME_EXTENTS && break; sleep 0.1; done
  sleep 0.2
  "$VADUZARO" O "$WORK/quad100x50.tqv" >"$WORK/wm.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  id=$(window "^File quad100x50\.tqv")
  sleep 0.3
  read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | grep -o '[0-9, ]*$' | tr -d ,)
  geo=$(geometry "$id")
  # The frame (left l, top t) is centred on the screen less one caption.
  want="400x200+$(((SCREEN_W - 400) / 2 + l))+$(((SCREEN_H - t - 200) / 2 + t))"
  if [[ -n $t && $t -gt 0 && $geo == "$want" ]]; then
    pass "window manager: frame $l,$r,$t,$b, client $geo"
  else
    fail "window manager: frame '$l,$r,$t,$b', client $geo, want $want"
  fi
  timeout 5 xdotool windowactivate --sync "$id" 2>/dev/null; xdotool key alt+F4
  finish "$pid"
  [[ $rc == 0 ]] && pass "window manager: closed by its close request, exit code 0" || { fail "window manager: exit code $rc"; cat "$WORK/wm.out"; }
  kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null
else
  echo "note: openbox missing, window-manager checks not run"
fi

# --- no display: a message and a failure, not a hang --------------------------
for how in "env -u DISPLAY -u WAYLAND_DISPLAY" "env DISPLAY=$(dead_display)"; do
  timeout 10 $how "$VADUZARO" O "$WORK/quad100x50.tqv" >"$WORK/nodesk.out" 2>&1 </dev/null
  rc=$?
  if ((rc == 10)) && [[ -s $WORK/nodesk.out ]]; then
    pass "O with $how: exit code $rc, '$(tail -n1 "$WORK/nodesk.out" | head -c 200)'"
  else
    fail "O with $how: exit code $rc"; cat "$WORK/nodesk.out"
  fi
done

finish_checks
