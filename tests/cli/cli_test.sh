#!/usr/bin/env bash
# End-to-end runs of the viewer: cli_test.sh CASE. The environment gives
# VADUZARO (the binary), FIXTURES (the cli_fixtures binary) and VECTORS (the
# reference vectors folder). Every case runs in a fresh folder, with
# standard input away from any terminal.
set -euo pipefail

case_name=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$FIXTURES" "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run EXPECTED_CODE ARGS...: runs the viewer, keeps its messages in $work/err.
run() {
  local expected=$1
  shift
  local code=0
  "$VADUZARO" "$@" </dev/null 2>"$work/err" >"$work/out" || code=$?
  [[ $code == "$expected" ]] || fail "vaduzaro $* exited with $code, expected $expected; messages: $(cat "$work/err")"
}

# says TEXT: the messages hold TEXT (taken literally).
says() {
  grep -qF -- "$1" "$work/err" || fail "messages lack '$1': $(cat "$work/err")"
}

files() { ls -1 "$work" | grep -F .BMP | tr '\n' ' ' || true; }

expect_files() {
  local got
  got=$(files)
  [[ $got == "$1" ]] || fail "files written: '$got', expected '$1'"
}

case $case_name in
  usage)
    run 0
    says "TQV viewer, v.2.0"
    says "Usage: VADUZARO.EXE commmand FileName"
    says "E - Extract image[s] to Windows 3.0 BMP file[s]"
    run 0 E one.tqv extra
    says "Usage: VADUZARO.EXE"
    expect_files ""
    ;;
  cant_open_archive)
    run 6 E "$work/missing.tqv"
    says "Can't open file: $work/missing.tqv"
    ;;
  bad_file)
    run 3 E bad.tqv
    says "bad.tqv: bad file!"
    # The archive is checked before the command letter.
    run 3 X bad.tqv
    run 3 O bad.tqv
    expect_files ""
    ;;
  no_images)
    run 8 E empty.tqv
    says "This TQV file contains no images!"
    run 8 C empty.tqv
    ;;
  unknown_command)
    run 2 Xtract one.tqv
    says "Unknown command: Xtract"
    run 2 "" one.tqv
    ;;
  command_letters)
    for letter in e Extract E; do
      rm -f ./*.BMP
      run 0 "$letter" one.tqv
      expect_files "one.BMP "
    done
    ;;
  automatic_names)
    run 0 E three.tqv
    expect_files "thre0000.BMP thre0001.BMP three.BMP "
    [[ -s three.BMP && -s thre0000.BMP && -s thre0001.BMP ]] || fail "empty files"
    # Names already taken are skipped and numbering continues.
    run 0 E three.tqv
    [[ -s thre0004.BMP && ! -e thre0005.BMP ]] || fail "numbering: $(files)"
    ;;
  read_error)
    run 4 E truncated.tqv
    says "Read error!"
    expect_files ""
    ;;
  raw_image)
    run 9 E raw.tqv
    says 'Can`t process archived raw images!'
    says "Try to use TQV program."
    expect_files ""
    ;;
  cant_create_output)
    # A name that is free but cannot be created: the archive's name fits the
    # system's limit of 255 bytes, the BMP name made from it does not.
    long=$(printf 'a%.0s' {1..252})
    cp one.tqv "$long.t"
    run 6 E "$long.t"
    # The message is cut in the middle to fit its buffer.
    says "Can't open file: aaaaaaaa"
    says "aaaaaaaa.BMP"
    ;;
  dangling_link)
    # A link in place of the proposed name, pointing outside the folder:
    # the name is taken; nothing is created through it.
    mkdir elsewhere
    ln -s elsewhere/planted.bmp one.BMP
    run 0 E one.tqv
    [[ ! -e elsewhere/planted.bmp ]] || fail "a file was created through the link"
    [[ -L one.BMP && -s one0000.BMP ]] || fail "files: $(ls -l)"
    ;;
  short_write)
    # Files may not grow at all: the first write of the BMP falls short.
    trap '' XFSZ
    # The messages go through a pipe, which the limit does not touch.
    set +e
    (ulimit -f 0 && exec "$VADUZARO" E one.tqv 2>&1 >/dev/null) </dev/null | cat >"$work/err"
    code=${PIPESTATUS[0]}
    set -e
    [[ $code == 5 ]] || fail "exited with $code, expected 5: $(cat "$work/err")"
    says "Write error for file one.BMP"
    expect_files ""
    ;;
  out_of_memory)
    run 7 E huge.tqv
    says "Out of memory!"
    expect_files ""
    ;;
  extract_vectors)
    # Extraction reproduces every BMP of the reference vectors (stored
    # images and every method), named as the E command names them.
    n=0
    for tqv in "$VECTORS"/*/*.tqv; do
      [[ $(basename "$tqv") == bad_* ]] && continue
      stem=${tqv%.tqv}
      mkdir -p "$work/v"
      rm -f "$work"/v/*
      cp "$tqv" "$work/v/v.tqv"
      run 0 E "$work/v/v.tqv"
      i=0
      while [[ -e $stem.$i.bmp ]]; do
        if ((i == 0)); then out=$work/v/v.BMP; else out=$work/v/v$(printf %04d $((i - 1))).BMP; fi
        cmp -s "$out" "$stem.$i.bmp" || fail "$(basename "$stem") image $i differs"
        i=$((i + 1))
        n=$((n + 1))
      done
      [[ $(ls "$work"/v/*.BMP | wc -l) == "$i" ]] || fail "$(basename "$stem"): $i images expected"
    done
    ((n > 0)) || fail "no vectors under $VECTORS"
    echo "$n BMP files reproduced"
    ;;
  bad_vectors)
    # Bad archives end with the message their description names.
    n=0
    for json in "$VECTORS"/*/bad_*.json; do
      expected=$(grep -o '"expected_fatal": *[0-9]*' "$json" | grep -o '[0-9]*$')
      run "$expected" E "${json%.json}.tqv"
      n=$((n + 1))
    done
    ((n > 0)) || fail "no bad vectors under $VECTORS"
    echo "$n bad archives end as expected"
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
