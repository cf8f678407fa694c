#!/usr/bin/env bash
# End-to-end tests of vaduzaro.exe under Wine on a virtual X display.
#
#   wine_e2e.sh STEP WORK_DIR SOURCE_DIR FIXTURE_TOOL [VECTORS_DIR]
#
# STEP is one of
#   setup      builds vaduzaro.exe and the probe, writes the test archives,
#              starts Xvfb and a persistent Wine server (wineboot once)
#   messages   message texts and exit codes of the fatal errors
#   extract    E through the save dialog, automatic names, cancelling
#   clipboard  C, checked by the probe reading CF_DIB
#   viewer     O: titles, client sizes, positions, pixels, closing
#   vectors    the reference vectors decoded by the Windows build of the core
#   stop       ends the Wine server and Xvfb started by setup
# Exits 77 (skipped) with a message when Wine, Xvfb, the X tools or the
# cross compiler are not installed (scripts/setup-windows.sh installs them).
set -uo pipefail

step=${1:?step}
work=${2:?work dir}
src=${3:?source dir}
fixture_tool=${4:-}
vectors=${5:-}

state=$work/state
prefix=$work/prefix
exe=$work/windows/front/vaduzaro.exe
probe=$work/winprobe.exe
vector_check=$work/winvectors.exe
fixtures=$work/fixtures
skipfile=$work/skipped

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers (they would wait for an answer).
export WINEDLLOVERRIDES="mscoree,mshtml="

failures=0
ok() { echo "ok - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
check_eq() {  # what expected actual
  if [[ "$2" == "$3" ]]; then ok "$1: $3"; else fail "$1: expected '$2', got '$3'"; fi
}
finish() {
  if ((failures)); then
    echo "$step: $failures check(s) failed"
    exit 1
  fi
  echo "$step: all checks passed"
  exit 0
}

missing_tools() {
  local t missing=()
  for t in wine wineserver Xvfb xdotool xwininfo xprop import convert; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    missing+=(x86_64-w64-mingw32-g++)
  fi
  echo "${missing[*]}"
}

# ---------------------------------------------------------------- session

do_setup() {
  mkdir -p "$work" "$state"
  rm -f "$skipfile"
  local missing
  missing=$(missing_tools)
  if [[ -n "$missing" ]]; then
    echo "SKIPPED: the Wine tests need $missing (install with scripts/setup-windows.sh)" | tee "$skipfile"
    exit 77
  fi
  do_stop quiet

  echo "== building vaduzaro.exe"
  local t0=$SECONDS
  if ! TQV_WINDOWS_CMAKE_ARGS="-DTQV_WERROR=ON" "$src/scripts/build-windows.sh" "$work/windows" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    echo "setup: the Windows build failed"
    exit 1
  fi
  # Statically linked: the program needs nothing beyond the system's own DLLs.
  local dlls
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  echo "vaduzaro.exe imports: $dlls"
  if grep -q -E 'libstdc|libgcc|winpthread' <<<"$dlls"; then
    echo "setup: vaduzaro.exe needs the compiler's runtime DLLs"
    exit 1
  fi
  local cxx
  cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++)
  if ! "$cxx" -O1 -Wall -Wextra -Werror -static -o "$probe" "$src/tests/wine/winprobe.cpp" >>"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log"
    echo "setup: the probe did not build"
    exit 1
  fi
  if ! "$cxx" -std=c++20 -O2 -ffp-contract=off -Wall -Wextra -Werror -I"$src" -static -o "$vector_check" \
      "$src/tests/wine/winvectors.cpp" "$work/windows/libtqvcore.a" >>"$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log"
    echo "setup: the vector check did not build"
    exit 1
  fi
  echo "built in $((SECONDS - t0)) s"

  rm -rf "$fixtures"
  mkdir -p "$fixtures"
  "$fixture_tool" "$fixtures" || { echo "setup: fixtures not written"; exit 1; }
  for i in 1 2 3; do tail -c +15 "$fixtures/pics.$i.bmp" >"$fixtures/pics.$i.dib"; done

  echo "== starting Xvfb"
  rm -f "$state/display"
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    3>"$state/display" </dev/null >"$work/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s "$state/display" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$state/display" ]]; then
    cat "$work/xvfb.log"
    echo "setup: Xvfb did not start"
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$state/display")"
  echo "display $DISPLAY"

  echo "== starting the Wine server"
  t0=$SECONDS
  setsid wineserver -p </dev/null >"$work/wineserver.log" 2>&1
  if ! timeout 300 wineboot -i </dev/null >"$work/wineboot.log" 2>&1; then
    tail -n 20 "$work/wineboot.log"
    echo "setup: wineboot failed or timed out"
    exit 1
  fi
  echo "wine ready in $((SECONDS - t0)) s"
  exit 0
}

do_stop() {
  if [[ -s "$state/display" ]]; then
    DISPLAY=":$(head -n1 "$state/display")" timeout 30 wineserver -k </dev/null >/dev/null 2>&1
  fi
  if [[ -s "$state/xvfb.pid" ]]; then
    kill "$(cat "$state/xvfb.pid")" 2>/dev/null
  fi
  rm -f "$state/display" "$state/xvfb.pid"
  [[ "${1:-}" == quiet ]] || echo "stopped"
}

enter_session() {
  if [[ -f "$skipfile" ]]; then
    cat "$skipfile"
    exit 77
  fi
  local missing
  missing=$(missing_tools)
  if [[ -n "$missing" ]]; then
    echo "SKIPPED: the Wine tests need $missing (install with scripts/setup-windows.sh)"
    exit 77
  fi
  if [[ ! -s "$state/display" || ! -x "$exe" ]]; then
    echo "the Wine session is not running (the setup step did not run or failed)"
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$state/display")"
  # Each step works in a fresh directory of its own, holding the archives.
  run=$work/run-$step
  rm -rf "$run"
  mkdir -p "$run"
  cp "$fixtures"/*.tqv "$run"/
  cd "$run" || exit 1
}

# ---------------------------------------------------------------- helpers

# Starts the program in the background: sets $pid.
start() {
  wine "$exe" "$@" </dev/null >>"$run/program.log" 2>&1 &
  pid=$!
}

# Waits for the program started last to end and sets $code to its exit
# code, or to "timeout" (and ends it) after $1 seconds. Not to be called in a
# subshell: only this shell can wait for its child.
wait_exit() {
  local limit=${1:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      code=$?
      return
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  code=timeout
}

# The X window whose name starts with $1 (waits up to 30 s).
xwindow() {
  local i id
  for ((i = 0; i < 300; i++)); do
    id=$(xdotool search --onlyvisible --name "^$1" 2>/dev/null | head -n1)
    if [[ -n "$id" ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Gives the keyboard focus to the window titled $1... and presses keys.
press() {
  local title=$1 id
  shift
  if ! id=$(xwindow "$title"); then
    fail "no window titled '$title'"
    return 1
  fi
  timeout 10 xdotool windowfocus --sync "$id" >/dev/null 2>&1 || xdotool windowfocus "$id"
  sleep 0.2
  xdotool key --delay 60 "$@"
}

# Waits for the box or dialog titled $1... and prints what the probe reads in it.
read_box() {
  wine "$probe" text "$1" 30 </dev/null 2>/dev/null | tr -d '\r'
}

same_file() {  # what expected actual
  if [[ ! -f "$3" ]]; then
    fail "$1: $3 was not written"
  elif cmp -s "$2" "$3"; then
    ok "$1: $(basename "$3") equals $(basename "$2")"
  else
    fail "$1: $(basename "$3") differs from $(basename "$2")"
  fi
}

# The BMP files in the current directory, sorted, on one line.
bmp_files() { find . -maxdepth 1 -iname '*.bmp' -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'; }

# ---------------------------------------------------------------- messages

# The buttons of a box as the probe read them, '&' markers removed.
buttons() { sed -n 's/^button: //p' <<<"$1" | tr -d '&' | tr '\n' ' ' | sed 's/ $//'; }

# The box's icon on the screen must be resource 101: every opaque pixel of
# tqv32.ico is found unchanged where the probe says the icon is.
check_box_icon() {
  local -a r
  r=($(sed -n 's/^icon: //p' <<<"$1"))
  if ((${#r[@]} != 4)); then
    fail "the box shows no icon"
    return
  fi
  check_eq "icon size in the box" "32 32" "${r[2]} ${r[3]}"
  screenshot
  convert "$run/screen.png" -crop "32x32+${r[0]}+${r[1]}" +repage -depth 8 "rgb:$run/boxicon.rgb"
  convert "$src/front/win32/tqv32.ico" -depth 8 "rgba:$run/icon.rgba"
  local counts
  counts=$(paste <(od -An -tu1 -v -w3 "$run/boxicon.rgb") <(od -An -tu1 -v -w4 "$run/icon.rgba") |
    awk '$7 != 0 { n++; if ($1 != $4 || $2 != $5 || $3 != $6) bad++ } END { print n + 0, bad + 0 }')
  local -a c=($counts)
  if ((c[0] > 0 && c[1] == 0)); then
    ok "the box shows icon 101 (${c[0]} opaque pixels equal)"
  else
    fail "the box's icon is not icon 101 (${c[1]} of ${c[0]} opaque pixels differ)"
  fi
}

# One row: arguments (a single string, split on blanks), exit code, the
# text's first line, the key that dismisses the box.
message_case() {
  local args=$1 want=$2 text=$3 key=$4 box
  # shellcheck disable=SC2086
  start $args
  box=$(read_box "TQV viewer")
  if [[ $(sed -n 's/^title: //p' <<<"$box") == "TQV viewer, v.2.0"* ]]; then
    ok "[$args] caption: $(sed -n 's/^title: //p' <<<"$box")"
  else
    fail "[$args] no message box with the program's caption (probe: $box)"
  fi
  check_eq "[$args] text" "$text" "$(sed -n 's/^text: //p' <<<"$box" | head -n1)"
  check_eq "[$args] buttons" "OK Cancel" "$(buttons "$box")"
  [[ -z "$args" ]] && check_box_icon "$box"
  press "TQV viewer" "$key"
  wait_exit 30
  check_eq "[$args] exit code after $key" "$want" "$code"
  echo "$box" >>"$run/boxes.log"
}

do_messages() {
  enter_session
  check_eq "icon groups" "101: 32x32, 16 colours, 4 bits
102: 16x16, 0 colours, 8 bits" "$(wine "$probe" icons "$(winepath -w "$exe" 2>/dev/null)" </dev/null 2>/dev/null | tr -d '\r')"
  message_case "" 0 "Usage: VADUZARO.EXE commmand FileName" Return
  if grep -qF $'\tC - Copy first image to clipboard' "$run/boxes.log" 2>/dev/null ||
     grep -qF 'C - Copy first image to clipboard' "$run/boxes.log"; then
    ok "usage text lists the commands"
  else
    fail "usage text does not list the commands"
  fi
  message_case "E one.tqv one.tqv" 0 "Usage: VADUZARO.EXE commmand FileName" Return
  message_case "E missing.tqv" 6 "Can't open file: missing.tqv" Return
  message_case "O bad.tqv" 3 "bad.tqv: bad file!" Escape
  message_case "C empty.tqv" 8 "This TQV file contains no images!" Return
  message_case "Xtract one.tqv" 2 "Unknown command: Xtract" Return
  message_case "Xtract nothing.tqv" 6 "Can't open file: nothing.tqv" Return
  message_case "C short.tqv" 4 "Read error!" Escape
  finish
}

# ---------------------------------------------------------------- extract

do_extract() {
  enter_session
  local box code

  echo "-- one image, a name typed into the save dialog"
  start E one.tqv
  box=$(read_box "Extract TQV image to...")
  check_eq "dialog title" "Extract TQV image to..." "$(sed -n 's/^title: //p' <<<"$box")"
  check_eq "dialog proposes" "one.BMP" "$(sed -n 's/^edit: //p' <<<"$box" | head -n1)"
  press "Extract TQV image to" ctrl+a
  xdotool type --delay 60 chosen
  xdotool key Return
  wait_exit 30
  check_eq "exit code" 0 "$code"
  same_file "typed name, default extension added" "$fixtures/pics.1.bmp" chosen.BMP
  check_eq "files written" "chosen.BMP" "$(bmp_files)"
  rm -f ./*.BMP

  echo "-- three images, automatic names"
  start E pics.tqv
  box=$(read_box "This TQV file")
  check_eq "question caption" "This TQV file contains 3 images" "$(sed -n 's/^title: //p' <<<"$box")"
  check_eq "question text" "Create file names automatically?" "$(sed -n 's/^text: //p' <<<"$box" | head -n1)"
  check_eq "question buttons" "Yes No Cancel" "$(buttons "$box")"
  if grep -q '^icon: ' <<<"$box"; then ok "question shows an icon"; else fail "question shows no icon"; fi
  press "This TQV file" Return
  wait_exit 60
  check_eq "exit code" 0 "$code"
  check_eq "files written" "pics.BMP pics0000.BMP pics0001.BMP" "$(bmp_files)"
  same_file "image 1" "$fixtures/pics.1.bmp" pics.BMP
  same_file "image 2" "$fixtures/pics.2.bmp" pics0000.BMP
  same_file "image 3" "$fixtures/pics.3.bmp" pics0001.BMP
  rm -f ./*.BMP

  echo "-- three images, names asked, dialog cancelled at the second"
  start E pics.tqv
  read_box "This TQV file" >/dev/null
  press "This TQV file" n
  box=$(read_box "Extract TQV image to...")
  check_eq "first dialog proposes" "pics.BMP" "$(sed -n 's/^edit: //p' <<<"$box" | head -n1)"
  press "Extract TQV image to" Return
  for ((i = 0; i < 100; i++)); do [[ -f pics.BMP ]] && break; sleep 0.1; done
  box=$(read_box "Extract TQV image to...")
  check_eq "second dialog proposes" "pics0000.BMP" "$(sed -n 's/^edit: //p' <<<"$box" | head -n1)"
  press "Extract TQV image to" Escape
  wait_exit 30
  check_eq "exit code" 0 "$code"
  check_eq "files written" "pics.BMP" "$(bmp_files)"
  same_file "image 1" "$fixtures/pics.1.bmp" pics.BMP
  rm -f ./*.BMP

  echo "-- three images, the question cancelled"
  start E pics.tqv
  read_box "This TQV file" >/dev/null
  press "This TQV file" Escape
  wait_exit 30
  check_eq "exit code" 0 "$code"
  check_eq "files written" "" "$(bmp_files)"

  echo "-- automatic names after a '\\' and after a '/'"
  mkdir -p sub
  cp pics.tqv sub/
  start Extract "$(winepath -w "$run/sub/pics.tqv" 2>/dev/null)"
  read_box "This TQV file" >/dev/null
  press "This TQV file" Return
  wait_exit 60
  check_eq "exit code" 0 "$code"
  check_eq "files written after '\\'" "pic0000.BMP pic0001.BMP pics.BMP" "$(cd sub && bmp_files)"
  same_file "image 3" "$fixtures/pics.3.bmp" sub/pic0001.BMP
  rm -f sub/*.BMP
  start e sub/pics.tqv
  read_box "This TQV file" >/dev/null
  press "This TQV file" Return
  wait_exit 60
  check_eq "exit code" 0 "$code"
  check_eq "files written after '/'" "pic0000.BMP pic0001.BMP pics.BMP" "$(cd sub && bmp_files)"
  finish
}

# ---------------------------------------------------------------- clipboard

do_clipboard() {
  enter_session
  # swapped.tqv holds image 2 first, pics.tqv image 1: each run is seen to
  # replace what the one before left, and only the first image is copied.
  local -a runs=("C|swapped.tqv|2" "c|$(winepath -w "$run/pics.tqv" 2>/dev/null)|1" "Copy|my pics.tqv|2")
  cp swapped.tqv "my pics.tqv"  # a quoted argument with a blank is one argument
  local r letter archive image out
  for r in "${runs[@]}"; do
    IFS='|' read -r letter archive image <<<"$r"
    start "$letter" "$archive"
    wait_exit 60
    check_eq "$letter $archive: exit code" 0 "$code"
    out=$(wine "$probe" clipdib "$fixtures/pics.$image.dib" </dev/null 2>/dev/null | tr -d '\r')
    check_eq "clipboard after $letter $archive" "CF_DIB equal ($(stat -c %s "$fixtures/pics.$image.dib") bytes)" "$out"
  done
  finish
}

# ---------------------------------------------------------------- viewer

# Expected client size of an image w x h on the full-screen area fw x fh.
viewer_size() {
  local w=$1 h=$2 fw=$3 fh=$4
  while ((w < 256 && h < 256)); do
    w=$((w * 2))
    h=$((h * 2))
  done
  while ((w > fw || h > fh)); do
    w=$((w - (w >> 3)))
    h=$((h - (h >> 3)))
  done
  echo "$w $h"
}

# The pixel at x, y of the screenshot, as R,G,B.
screenshot() {
  import -window root "$run/screen.png" && convert "$run/screen.png" -depth 8 "rgb:$run/screen.rgb"
}
pixel() {
  od -An -tu1 -j $((($2 * 1024 + $1) * 3)) -N3 "$run/screen.rgb" | awk '{print $1","$2","$3}'
}
near() {  # what expected-r,g,b actual-r,g,b
  local IFS=,
  local -a e=($2) a=($3)
  local i
  for i in 0 1 2; do
    if ((${a[i]:-999} - ${e[i]} > 12 || ${e[i]} - ${a[i]:-999} > 12)); then
      fail "$1: expected colour $2, screen shows $3"
      return
    fi
  done
  ok "$1: $3"
}

# Checks the four quarters of the window whose client area is w x h at ox, oy.
check_quarters() {
  local name=$1 ox=$2 oy=$3 w=$4 h=$5
  near "$name top-left" 255,255,0 "$(pixel $((ox + w / 4)) $((oy + h / 4)))"
  near "$name top-right" 0,255,255 "$(pixel $((ox + 3 * w / 4)) $((oy + h / 4)))"
  near "$name bottom-left" 255,0,0 "$(pixel $((ox + w / 4)) $((oy + 3 * h / 4)))"
  near "$name bottom-right" 0,0,255 "$(pixel $((ox + 3 * w / 4)) $((oy + 3 * h / 4)))"
}

# Probe lines for the viewer's windows, front first: "client-w client-h left
# top origin-x origin-y style class-style extra|title". Waits for $1 windows.
viewer_windows() {
  local want=$1 i out
  for ((i = 0; i < 100; i++)); do
    out=$(wine "$probe" windows TQV_Simple_View_Window </dev/null 2>/dev/null | tr -d '\r')
    if [[ $(grep -c . <<<"$out") -eq $want ]]; then
      echo "$out"
      return 0
    fi
    sleep 0.3
  done
  echo "$out"
  return 1
}

# An icon file's pixels as the X icon property holds them: one ARGB value a
# line, 0 for transparent pixels.
icon_argb() {
  convert "$1" -depth 8 rgba:- | od -An -tu1 -v | awk '{ for (i = 1; i <= NF; i++) b[n++] = $i }
    END { for (i = 0; i < n; i += 4) { a = b[i + 3]
            printf "%.0f\n", a == 0 ? 0 : a * 16777216 + b[i] * 65536 + b[i + 1] * 256 + b[i + 2] } }'
}

# The icons that Wine hands to X for a window are the class's: 101 as the
# large one and 102 as the small one.
check_icons() {
  local id
  id=$(xwindow "$1") || { fail "no window titled '$1'"; return; }
  xprop -id "$id" -notype 32c _NET_WM_ICON | sed 's/^_NET_WM_ICON = //' | tr ',' '\n' | tr -d ' ' >"$run/icons.x"
  { echo 32; echo 32; icon_argb "$src/front/win32/tqv32.ico"; echo 16; echo 16; icon_argb "$src/front/win32/tqv16.ico"; } >"$run/icons.expected"
  if cmp -s "$run/icons.expected" "$run/icons.x"; then
    ok "window icons are resources 101 (32x32) and 102 (16x16)"
  else
    fail "window icons differ from resources 101 and 102 (see $run/icons.x)"
  fi
}

# Checks one window line: expected client size, position and title.
check_window() {
  local line=$1 w=$2 h=$3 title=$4 fw=$5 fh=$6
  local geom=${line%%|*}
  local -a g=($geom)
  check_eq "title" "$title" "${line#*|}"
  check_eq "client size of '$title'" "$w $h" "${g[0]} ${g[1]}"
  check_eq "position of '$title'" "$(((fw - w) >> 1)) $(((fh - h) >> 1))" "${g[2]} ${g[3]}"
  # Caption and system menu; no sizing frame, no minimise or maximise box.
  check_eq "window style of '$title'" 0xc80000 "$(printf '%#x' $((g[6] & 0xCF0000)))"
  check_eq "class of '$title': double-clicks, a pointer slot" "0x8 8" "$(printf '%#x' $((g[7] & 0x8))) ${g[8]}"
  if xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; then
    ok "X window named '$title'"
  else
    fail "no X window named '$title'"
  fi
}

do_viewer() {
  enter_session
  local -a m
  m=($(wine "$probe" metrics </dev/null 2>/dev/null | tr -d '\r'))
  local fw=${m[0]} fh=${m[1]}
  echo "full-screen area ${fw}x${fh}"
  local out line g

  echo "-- one image, closed by a double-click"
  start O one.tqv
  out=$(viewer_windows 1) || fail "one window expected, probe saw: $out"
  check_window "$(sed -n 1p <<<"$out")" 400 200 "File one.tqv, image 100x50x24, size - 15000" "$fw" "$fh"
  check_icons "File one.tqv"
  g=(${out%%|*})
  sleep 0.5
  screenshot
  check_quarters "one.tqv" "${g[4]}" "${g[5]}" 400 200
  xdotool mousemove $((g[4] + 200)) $((g[5] + 100))
  sleep 0.3
  xdotool click 1
  sleep 0.6
  xdotool click --repeat 2 --delay 40 1
  wait_exit 30
  check_eq "exit code after a double-click" 0 "$code"

  echo "-- an image 0 pixels high: a window with nothing to paint, closed by a key"
  start O zero.tqv
  out=$(viewer_windows 1) || fail "one window expected, probe saw: $out"
  # (the system keeps a captioned window from getting smaller than its minimum)
  check_eq "title" "File zero.tqv, image 40x0x24, size - 0" "${out#*|}"
  press "File zero.tqv" x
  wait_exit 30
  check_eq "exit code after a key" 0 "$code"

  echo "-- three images, closed one after another by keys"
  start O pics.tqv
  out=$(viewer_windows 3) || fail "three windows expected, probe saw: $out"
  local -a size3
  size3=($(viewer_size 1200 900 "$fw" "$fh"))
  check_window "$(sed -n 1p <<<"$out")" 400 200 "File pics.tqv, image 100x50x24, size - 15000, number: 1" "$fw" "$fh"
  check_window "$(sed -n 2p <<<"$out")" 256 256 "File pics.tqv, image 16x16x8, size - 256, number: 2" "$fw" "$fh"
  check_window "$(sed -n 3p <<<"$out")" "${size3[0]}" "${size3[1]}" \
    "File pics.tqv, image 1200x900x8, size - 1080000, number: 3" "$fw" "$fh"
  local n title
  for n in 1 2 3; do
    line=$(wine "$probe" windows TQV_Simple_View_Window </dev/null 2>/dev/null | tr -d '\r' | head -n1)
    title=${line#*|}
    check_eq "front window" "number: $n" "${title##*, }"
    g=(${line%%|*})
    sleep 0.5
    screenshot
    check_quarters "image $n" "${g[4]}" "${g[5]}" "${g[0]}" "${g[1]}"
    press "$title" q
    if ((n < 3)); then
      out=$(viewer_windows $((3 - n))) || fail "after a key $((3 - n)) windows expected, probe saw: $out"
    fi
  done
  wait_exit 30
  check_eq "exit code after the last window closed" 0 "$code"
  finish
}

# ---------------------------------------------------------------- vectors

do_vectors() {
  enter_session
  if [[ -z "$vectors" || ! -d "$vectors" ]]; then
    echo "SKIPPED: no reference vectors at '${vectors}'"
    exit 77
  fi
  local out
  out=$(timeout 600 wine "$vector_check" "$vectors" </dev/null 2>"$run/vectors.err" | tr -d '\r')
  code=$?
  echo "$out"
  check_eq "vector check exit code" 0 "$code"
  finish
}

case "$step" in
  setup) do_setup ;;
  stop) do_stop ;;
  messages) do_messages ;;
  extract) do_extract ;;
  clipboard) do_clipboard ;;
  viewer) do_viewer ;;
  vectors) do_vectors ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac
