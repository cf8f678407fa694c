#!/usr/bin/env bash
# End-to-end runs of tqv for bulk work and pipes: bulk_test.sh CASE. The
# environment gives TQV (the tool), MAKE_IMAGES (the test image writer) and
# SOURCE (the source tree). Every case runs in a fresh folder; exit code 77
# marks a case skipped for a missing package.
set -euo pipefail

case_name=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# run EXPECTED_CODE ARGS...: runs tqv, standard output in out, messages in err.
run() {
  local expected=$1
  shift
  local code=0
  "$TQV" "$@" </dev/null >"$work/out" 2>"$work/err" || code=$?
  [[ $code == "$expected" ]] || fail "tqv $* exited with $code, expected $expected; messages: $(cat "$work/err")"
}
says() { grep -qF -- "$1" "$work/err" || fail "messages lack '$1': $(cat "$work/err")"; }
prints() { grep -qF -- "$1" "$work/out" || fail "output lacks '$1': $(head -c 2000 "$work/out")"; }
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' '); }
expect_listing() {
  local got
  got=$(listing "$1")
  [[ $got == "$2" ]] || fail "files in $1: '$got', expected '$2'"
}

need_images() {
  mkdir -p in
  "$MAKE_IMAGES" in >/dev/null
}

# The long options a command's help text names.
help_options() { "$TQV" "$1" --help | grep -o -- '--[a-z][a-z-]*' | sort -u; }

# complete WORD...: the completions bash-completion's functions give for the
# command line tqv WORD... (the last word the one being completed), one line.
complete_line() {
  COMP_WORDS=(tqv "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  # Bash splits --name=value at the '=' into three words with nothing between.
  COMP_LINE=tqv
  local w last=tqv
  for w in "$@"; do
    if [[ $w == "=" || $last == "=" ]]; then COMP_LINE+=$w; else COMP_LINE+=" $w"; fi
    last=$w
  done
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _tqv tqv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
expect_completion() {  # EXPECTED WORD...
  local want=$1 got
  shift
  got=$(complete_line "$@")
  [[ $got == "$want" ]] || fail "completing 'tqv $*': '$got', expected '$want'"
}

case $case_name in
  folder_of_archives)
    need_images
    "$TQV" pack -q in/rgb.png in/gray.png in/pal.png in/rgb.png in/gray.png in/pal.png in/rgb.png in/gray.png \
      in/pal.png in/rgb.png in/gray.png in/pal.png -o twelve.tqv
    mkdir lib && mv twelve.tqv lib/ && "$TQV" pack -q in/rgb.png in/gray.png -o lib/two.tqv
    run 0 extract -q -o all lib/*.tqv
    expect_listing all "twelve.00.bmp twelve.01.bmp twelve.02.bmp twelve.03.bmp twelve.04.bmp twelve.05.bmp \
twelve.06.bmp twelve.07.bmp twelve.08.bmp twelve.09.bmp twelve.10.bmp twelve.11.bmp two.0.bmp two.1.bmp "
    [[ ! -s err ]] || fail "--quiet still says: $(cat err)"
    cmp -s all/twelve.03.bmp all/twelve.00.bmp || fail "image 3 is image 0 again, its file differs"
    run 0 extract --subdirs --format=png -o sub lib/two.tqv lib/twelve.tqv
    [[ $(listing sub/two) == "two.0.png two.1.png " && -f sub/twelve/twelve.11.png ]] || fail "subdirs: $(listing sub)"
    says "2 archive(s), 14 image(s) written"
    # A bad archive among good ones: the others are written, the exit code is the worst.
    printf 'not an archive' > lib/junk.tqv
    run 3 extract -o mixed lib/two.tqv lib/junk.tqv lib/twelve.tqv
    says "lib/junk.tqv: bad file!"
    says "3 archive(s), 14 image(s) written, 0 left alone, 1 archive(s) failed"
    [[ -f mixed/twelve.11.bmp && -f mixed/two.1.bmp ]] || fail "the good archives were not all extracted"
    run 3 info lib/two.tqv lib/junk.tqv
    prints "2 archive(s), 2 image(s), 1 not valid"
    run 2 verify lib/two.tqv missing.tqv
    prints "2 archive(s), 2 image(s), 0 failed, 1 archive(s) not good"
    ;;
  chosen_images)
    need_images
    for _ in 1 2 3 4; do printf '%s ' in/rgb.png in/gray.png in/pal.png; done > list
    # shellcheck disable=SC2046
    "$TQV" pack -q $(cat list) -o twelve.tqv
    run 0 extract --images 0-3,7 -o a twelve.tqv
    expect_listing a "twelve.00.bmp twelve.01.bmp twelve.02.bmp twelve.03.bmp twelve.07.bmp "
    run 0 extract --images=10- --format png -o b twelve.tqv
    expect_listing b "twelve.10.png twelve.11.png "
    run 0 extract --index 2 -o c twelve.tqv
    expect_listing c "twelve.02.bmp "
    # The palette an image remembers from the images before it comes along.
    "$TQV" extract -q -o all twelve.tqv
    cmp -s c/twelve.02.bmp all/twelve.02.bmp || fail "image 2 alone differs from image 2 of the whole"
    run 1 extract --images 3,12 -o d twelve.tqv
    says "image 12 is past the last one (12 image(s)"
    [[ ! -e d ]] || fail "a refused choice made the folder"
    for bad in 1-0 x 2,,3; do run 1 extract --images "$bad" twelve.tqv; says "Usage: tqv extract"; done
    run 0 extract --index 4 --name '%n-%c-%i%%.%e' -o e twelve.tqv
    expect_listing e "twelve-12-04%.bmp "
    run 1 extract --name 'same.%e' -o f twelve.tqv
    says "gives every image the same name"
    ;;
  one_image)
    need_images
    command -v identify >/dev/null || skip "ImageMagick's identify is not installed"
    "$TQV" pack -q in/rgb.png in/gray.png in/pal_trns.png -o three.tqv
    run 0 extract --index 0 -o first.png three.tqv
    [[ $(identify -format '%m %wx%h' first.png) == "PNG 97x61" ]] || fail "first.png: $(identify first.png)"
    run 0 extract --index=2 -o third.pam three.tqv
    [[ $(head -c 2 third.pam) == P7 ]] && grep -aq "TUPLTYPE RGB_ALPHA" third.pam || fail "third.pam is no PAM with alpha"
    run 0 extract --index 1 --format pnm -o gray.out three.tqv
    [[ -d gray.out ]] || fail "a name without an image extension is a folder"
    run 0 extract --index 1 --format pnm -o second.ppm three.tqv
    [[ $(head -c 2 second.ppm) == P5 ]] || fail "the gray image is a PGM"
    # To standard output, piped into ImageMagick.
    got=$("$TQV" extract --index 1 -o - three.tqv | identify -format '%m %wx%h %[channels]\n' -)
    [[ $got == "PAM 97x61 gray" ]] || fail "identify of the piped image: $got"
    got=$("$TQV" extract --index 0 --format png -o - three.tqv | identify -format '%m %wx%h\n' -)
    [[ $got == "PNG 97x61" ]] || fail "identify of the piped PNG: $got"
    run 1 extract --images 0-1 -o two.png three.tqv
    says "2 images chosen for the one file two.png"
    run 1 extract --format png -o - three.tqv
    says "standard output takes one png image"
    # A single-image archive needs no choice for a file.
    "$TQV" pack -q in/gray.png -o one.tqv
    run 0 extract -o one.bmp one.tqv
    [[ -f one.bmp && $(head -c 2 one.bmp) == BM ]] || fail "one.bmp is not the image's BMP file"
    ;;
  pam_stream)
    need_images
    command -v identify >/dev/null || skip "ImageMagick's identify is not installed"
    "$TQV" pack -q in/rgb.png in/gray.png in/pal.png in/rgba.png in/scan.png -o five.tqv
    "$TQV" extract -o - five.tqv > five.pam
    frames=$(identify -format '%m %wx%h\n' five.pam | sort | uniq -c | tr -s ' ')
    [[ $frames == " 5 PAM 97x61" ]] || fail "frames of the PAM stream: $frames"
    # Each frame is the image's own file, as extracted alone.
    for i in 0 3; do
      "$TQV" extract --index $i -o one.$i.pam five.tqv
      convert "five.pam[$i]" frame.$i.png && convert one.$i.pam alone.$i.png
      [[ $(compare -metric AE frame.$i.png alone.$i.png null: 2>&1) == 0 ]] || fail "frame $i differs from image $i"
    done
    # PAM and PNM files hold the pixels of the PNG files (PNM without alpha),
    # for every kind of image.
    for i in 0 1 2 3 4; do
      "$TQV" extract -q --index $i -o one.$i.png five.tqv
      "$TQV" extract -q --index $i -o one.$i.ppm five.tqv
      "$TQV" extract -q -f --index $i -o one.$i.pam five.tqv
      convert one.$i.png -depth 8 rgba:png.$i.rgba && convert one.$i.pam -depth 8 rgba:pam.$i.rgba
      cmp -s png.$i.rgba pam.$i.rgba || fail "the PAM file of image $i differs from its PNG"
      convert one.$i.png -alpha off -depth 8 rgb:png.$i.rgb && convert one.$i.ppm -depth 8 rgb:pnm.$i.rgb
      cmp -s png.$i.rgb pnm.$i.rgb || fail "the PNM file of image $i differs from its PNG"
    done
    # Several archives make one stream; PNM drops alpha.
    "$TQV" extract --format pnm -o - five.tqv five.tqv | identify - > frames
    [[ $(wc -l < frames) == 10 ]] || fail "two archives' PNM stream: $(cat frames)"
    # Binary data is kept off a terminal unless forced.
    if command -v script >/dev/null; then
      script -qec "$TQV extract -o - five.tqv" /dev/null > tty.out 2>&1 && fail "wrote the stream to a terminal"
      grep -q "standard output is a terminal" tty.out || fail "terminal refusal: $(cat tty.out)"
      script -qec "$TQV pack in/gray.png -o -" /dev/null > tty.out 2>&1 && fail "pack wrote to a terminal"
      grep -q "use --force" tty.out || fail "pack terminal refusal: $(cat tty.out)"
    fi
    ;;
  option_forms)
    need_images
    "$TQV" pack -q in/rgb.png in/gray.png -o two.tqv
    # Each form of an option means the same.
    for form in "--threads=2" "--threads 2" "-j2" "-j 2" "--thr=2" "-qj2"; do
      # shellcheck disable=SC2086
      run 0 extract $form two.tqv -o "x$form" --force
      [[ $(listing "x$form") == "two.0.bmp two.1.bmp " ]] || fail "extract $form: $(listing "x$form")"
    done
    run 0 extract -fqo bundle two.tqv
    [[ -f bundle/two.1.bmp ]] || fail "-fqo DIR"
    run 0 extract --output=eq --format=png two.tqv
    [[ -f eq/two.0.png ]] || fail "--output=DIR --format=png"
    # After --, a word that looks like an option is an archive.
    cp two.tqv ./-j
    run 0 extract -o dd -- -j
    [[ -f dd/-j.0.bmp ]] || fail "-- then -j as an archive: $(listing dd)"
    run 0 verify -q two.tqv
    [[ $(cat out) == "two.tqv: 2 image(s), 0 failed" ]] || fail "verify -q says: $(cat out)"
    # An option of another command, or none at all, is refused with the command's usage.
    while read -r cmd words; do
      # shellcheck disable=SC2086
      run 1 $cmd $words
      says "Usage: tqv $cmd"
    done <<'CASES'
extract --method mode1 two.tqv
extract --json two.tqv
info --force two.tqv
verify --format png two.tqv
pack --index 1 in/gray.png -o p.tqv
pack --skip-existing in/gray.png -o p.tqv
info -x two.tqv
extract -j two.tqv
extract --force=yes two.tqv
extract --force --skip-existing two.tqv
extract --f two.tqv
CASES
    [[ ! -e p.tqv ]] || fail "a refused pack wrote its archive"
    # Help: each command's own text, on standard output.
    for cmd in pack extract info verify; do
      run 0 help $cmd
      prints "Usage: tqv $cmd"
      "$TQV" $cmd --help | cmp -s - out || fail "tqv $cmd --help differs from tqv help $cmd"
    done
    "$TQV" extract --help | grep -q -- --skip-existing || fail "extract's help lacks its options"
    ! "$TQV" info --help | grep -q -- --method || fail "info's help names pack's options"
    run 1 help frobnicate
    run 0 -V
    [[ $(cat out) == "tqv "[0-9]* ]] || fail "-V: $(cat out)"
    ;;
  skip_existing)
    need_images
    "$TQV" pack -q in/rgb.png in/gray.png in/pal.png -o three.tqv
    run 0 extract -o x three.tqv
    printf 'mine' > x/three.1.bmp && rm x/three.2.bmp
    run 2 extract -o x three.tqv
    says "file exists (use --force to overwrite)"
    run 0 extract -o x three.tqv --skip-existing
    [[ $(cat x/three.1.bmp) == mine && -s x/three.2.bmp ]] || fail "skip-existing: $(ls -l x)"
    says "2 file(s) existed and were left alone"
    run 0 extract -o x three.tqv --force
    [[ $(head -c 2 x/three.1.bmp) == BM ]] || fail "--force did not overwrite"
    ;;
  truncated_info)
    need_images
    "$TQV" pack -q in/rgb.png in/gray.png -o two.tqv
    size=$(stat -c %s two.tqv)
    head -c $((size - 100)) two.tqv > cut.tqv
    run 3 info cut.tqv
    prints "#1  97x61  8 bpp gray"
    prints "payload cut: the block ends at byte $size, the file at $((size - 100))"
    prints "error: image 1: the payload runs past the end of the file"
    run 3 info --json cut.tqv
    /usr/bin/python3 - out <<'PY' || fail "info --json of the cut archive: $(cat out)"
import json, sys
info = json.load(open(sys.argv[1]))
assert info["valid"] is False, info
assert [im["cut"] for im in info["images"]] == [False, True], info
assert "past the end" in info["error"], info
PY
    run 3 info --json two.tqv cut.tqv
    /usr/bin/python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); assert [x["valid"] for x in a]==[True,False], a' out ||
      fail "info --json of two archives: $(cat out)"
    run 4 verify --json cut.tqv two.tqv
    /usr/bin/python3 - out <<'PY' || fail "verify --json: $(cat out)"
import json, sys
cut, good = json.load(open(sys.argv[1]))
assert cut["valid"] is False and cut["failed"] == 1, cut
assert [im["ok"] for im in cut["images"]] == [True, False] and "error" in cut["images"][1], cut
assert good["valid"] is True and good["failed"] == 0, good
PY
    ;;
  reduce_depth)
    need_images
    # 16-bit samples 0x1234 and 0xABCD (PNG); 0x1234 0x5678 0x9ABC (PPM);
    # 512 and 1023 of 1023 (PGM).
    printf 'P6\n1 1\n65535\n\x12\x34\x56\x78\x9a\xbc' > deep.ppm
    printf 'P5\n2 1\n1023\n\x02\x00\x03\xff' > ten.pgm
    for f in in/deep16.png deep.ppm ten.pgm; do
      run 3 pack "$f" -o refused.tqv
      says "--reduce-depth"
    done
    [[ ! -e refused.tqv ]] || fail "a refused pack left its archive"
    while read -r f expected; do
      run 0 pack --reduce-depth "$f" -o r.tqv --force
      says "samples reduced to 8 bits, their high byte kept (lossy)"
      "$TQV" extract --format pnm -o - r.tqv | od -An -tx1 | tr -s ' \n' ' ' > got
      [[ $(cat got) == *"$expected " ]] || fail "$f reduced: $(cat got), expected it to end in $expected"
    done <<'CASES'
in/deep16.png 0a 32 35 35 0a 12 ab 12 ab
deep.ppm 0a 32 35 35 0a 12 56 9a
ten.pgm 0a 32 35 35 0a 80 ff
CASES
    # 8-bit images are taken as they are, with no note.
    run 0 pack --reduce-depth in/gray.png -o g.tqv
    [[ ! -s err ]] || fail "a note for an 8-bit image: $(cat err)"
    ;;
  imagemagick_delegate)
    # The README's delegates.xml line, with this build's tool.
    need_images
    command -v identify >/dev/null || skip "ImageMagick's identify is not installed"
    line=$(grep -o '<delegate decode="tqv".*/>' "$SOURCE/README.md") || fail "the README has no delegate line"
    shopt -u patsub_replacement 2>/dev/null || true  # '&' in the replacement is itself
    mkdir im && printf '<?xml version="1.0"?>\n<delegatemap>\n%s\n</delegatemap>\n' \
      "${line//&quot;tqv&quot;/&quot;$TQV&quot;}" > im/delegates.xml
    "$TQV" pack -q in/rgb.png in/gray.png in/pal.png -o three.tqv
    got=$(MAGICK_CONFIGURE_PATH=$work/im identify -format '%wx%h\n' three.tqv | tr '\n' ' ')
    [[ $got == "97x61 97x61 97x61 " ]] || fail "identify through the delegate: $got"
    ;;
  completion)
    [[ -f /usr/share/bash-completion/bash_completion ]] || skip "bash-completion is not installed"
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    # shellcheck disable=SC1091
    source "$SOURCE/tools/completion/tqv"
    mkdir -p d && touch a.tqv b.TQV c.png d/e.tqv notes.txt
    expect_completion "extract help info pack verify " ""
    expect_completion "info " in
    expect_completion "--help --version " --
    expect_completion "auto context match mode1 mode2 stored " pack --method ""
    expect_completion "mode1 mode2 " pack -m mo
    expect_completion "pam png pnm " extract --format p
    expect_completion "pam png pnm " extract --format = p  # --format=p, as bash splits it
    expect_completion "off on " pack --transforms ""
    expect_completion "a.tqv b.TQV d " info ""
    expect_completion "c.png d " pack ""
    expect_completion "--skip-existing --subdirs " extract --s
    expect_completion "extract info pack verify " help ""
    # Every option of every command's help is offered.
    for cmd in pack extract info verify; do
      offered=" $(complete_line "$cmd" --)"
      for opt in $(help_options "$cmd"); do
        [[ $offered == *" $opt "* ]] || fail "completion of 'tqv $cmd --' lacks $opt: $offered"
      done
    done
    ;;
  man_pages)
    for page in tqv vaduzaro; do
      file="$SOURCE/docs/man/$page.1"
      warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1)
      [[ -z $warnings ]] || fail "$page.1: $warnings"
      if command -v man >/dev/null; then
        MANWIDTH=80 man -l "$file" 2>"$work/err" >"$work/out" || fail "man -l $page.1: $(cat "$work/err")"
        [[ ! -s $work/err ]] || fail "man -l $page.1: $(cat "$work/err")"
        prints "$page - "
      fi
    done
    # The tool's page names every option of every command.
    for cmd in pack extract info verify; do
      for opt in $(help_options "$cmd"); do
        grep -qF -- "${opt//-/\\-}" "$SOURCE/docs/man/tqv.1" || fail "tqv.1 lacks $opt of $cmd"
      done
    done
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
echo "ok: $case_name"
