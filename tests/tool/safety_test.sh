#!/usr/bin/env bash
# The tool against hostile inputs and failing outputs: safety_test.sh CASE.
# The environment gives TQV (the tool), FILES (the folder of fixtures made
# by tqv_make_hostile_files and tqv_make_test_images), CMP (tqv_png_compare)
# and SANITIZED (ON in the AddressSanitizer build). Every case runs in a
# fresh folder.
set -uo pipefail

case_name=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0

fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# run EXPECTED_CODE ARGS...: runs the tool, its messages in err, its output in out.
run() {
  local expected=$1
  shift
  local code=0
  "$TQV" "$@" </dev/null >out 2>err || code=$?
  [[ $code == "$expected" ]] || fail "tqv $* exited with $code, expected $expected: $(head -c 600 err)"
}

# says TEXT: the messages hold TEXT (taken literally).
says() { grep -qF -- "$1" err || fail "messages lack '$1': $(head -c 600 err)"; }

# only NAMES...: the folder holds exactly these names (no temporaries, no partial files).
only() {
  local got want
  got=$(ls -A | grep -vxE 'out|err' | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [[ $got == "$want" ]] || fail "folder holds '$got', expected '$want'"
}

# peak_below MIB ARGS...: runs the tool like run (any exit code) and checks
# its peak resident memory.
peak_below() {
  local limit=$1
  shift
  /usr/bin/time -f %M -o peak "$TQV" "$@" </dev/null >out 2>err
  local kib
  kib=$(tail -1 peak)
  ((kib < limit * 1024)) || fail "tqv $* peaked at $((kib / 1024)) MiB, limit $limit MiB"
}

case $case_name in
  atomic_outputs)
    # A write that fails half-way (the file-size limit is 100 KiB, the
    # archive and the BMP file are larger) leaves no file and says why.
    cp "$FILES/big.ppm" "$FILES/big_stored.tqv" .
    code=0
    (ulimit -f 100 && exec "$TQV" pack --method stored big.ppm -o big.tqv) >out 2>err || code=$?
    [[ $code == 2 ]] || fail "pack beyond the file-size limit exited with $code"
    says "big.tqv: cannot write: File too large"
    code=0
    (ulimit -f 100 && exec "$TQV" extract big_stored.tqv -o x) >out 2>err || code=$?
    [[ $code == 2 ]] || fail "extract beyond the file-size limit exited with $code"
    says "x/big_stored.0.bmp: cannot write: File too large"
    rm -f out err
    [[ -z $(ls -A x) ]] || fail "extract left $(ls -A x)"
    rmdir x
    only big.ppm big_stored.tqv
    # Interrupted while it waits for the rest of its input: the archive's
    # temporary file is removed, nothing is left under its name.
    set -m
    for sig in INT TERM; do
      rm -f fifo && mkfifo fifo
      "$TQV" pack - -o sig.tqv <fifo >out 2>err &
      pid=$!
      exec 7>fifo
      head -c 5000 big.ppm >&7
      for _ in $(seq 100); do
        [[ -n $(ls -A | grep -F sig.tqv) ]] && break
        sleep 0.05
      done
      [[ -n $(ls -A | grep -F sig.tqv) ]] || fail "no temporary file while packing"
      kill -"$sig" "$pid"
      wait "$pid"
      code=$?
      exec 7>&-
      [[ $code == $((128 + $(kill -l "$sig"))) ]] || fail "SIG$sig: exited with $code"
      rm -f fifo
      only big.ppm big_stored.tqv
    done
    set +m
    ;;
  links)
    # --force replaces a link at the output name; the file it points to,
    # outside the folder, keeps its bytes.
    mkdir outside out.d
    echo keep >outside/target
    cp "$FILES/gray.png" .
    ln -s outside/target link.tqv
    run 0 pack --force gray.png -o link.tqv
    [[ -f link.tqv && ! -L link.tqv && $(cat outside/target) == keep ]] || fail "pack --force wrote through the link"
    "$TQV" verify link.tqv >/dev/null || fail "the archive that replaced the link"
    ln -s ../outside/target out.d/link.0.bmp
    run 0 extract link.tqv -o out.d --force
    [[ ! -L out.d/link.0.bmp && $(head -c 2 out.d/link.0.bmp) == BM && $(cat outside/target) == keep ]] ||
      fail "extract --force wrote through the link"
    # Without --force a link is a name in use, even one that points nowhere.
    ln -s outside/planted.tqv dangling.tqv
    run 2 pack gray.png -o dangling.tqv
    says "dangling.tqv: file exists (use --force to overwrite)"
    ln -sf ../outside/planted.bmp out.d/link.0.bmp
    run 2 extract link.tqv -o out.d
    says "out.d/link.0.bmp: file exists"
    [[ ! -e outside/planted.tqv && ! -e outside/planted.bmp ]] || fail "a file was created through a link"
    ;;
  stdout_errors)
    # Every write to standard output is checked, the last flush too.
    cp "$FILES/gray.png" "$FILES/many.tqv" .
    for cmd in "info many.tqv" "info --json many.tqv" "verify many.tqv" "extract -v many.tqv -o x" \
               "pack gray.png -o -"; do
      code=0
      # shellcheck disable=SC2086
      "$TQV" $cmd >/dev/full 2>err || code=$?
      [[ $code == 2 ]] || fail "tqv $cmd > /dev/full exited with $code"
      says "standard output: cannot write: No space left on device"
    done
    # Output cut by the file-size limit (1 KiB; info of 64 images says more).
    code=0
    (ulimit -f 1 && exec "$TQV" info --json many.tqv) >info.json 2>err || code=$?
    [[ $code == 2 ]] || fail "info --json beyond the file-size limit exited with $code"
    says "standard output: cannot write: File too large"
    ;;
  messages)
    cp "$FILES/gray.png" "$FILES/second_cut.tqv" "$FILES/good_then_bad.tqv" "$FILES/empty_4x0.tqv" .
    printf 'not an archive' >junk.tqv
    # A folder that cannot be made, with the reason.
    echo >file
    run 2 extract second_cut.tqv -o file/sub
    says "file/sub: cannot create the folder: Not a directory"
    # An output that cannot be created is found before any input is read.
    run 2 pack gray.png missing.png -o no/such/x.tqv
    says "no/such/x.tqv: cannot create: No such file or directory"
    grep -q missing.png err && fail "pack read its inputs before checking its output"
    # The same bad archive is "bad file!" (exit 3) for every command.
    for a in junk.tqv good_then_bad.tqv; do
      for cmd in "extract -o x" info verify; do
        # shellcheck disable=SC2086
        run 3 $cmd $a
        grep -qF "$a: bad file!" err out || fail "tqv $cmd $a: $(cat err out)"
      done
    done
    # An image that cannot be decoded is named, in either format.
    for format in bmp png; do
      run 4 extract second_cut.tqv --format $format -o cut.$format
      says "second_cut.tqv: image 1: Read error!"
      [[ -s cut.$format/second_cut.0.$format && ! -e cut.$format/second_cut.1.$format ]] ||
        fail "files of the cut archive: $(ls cut.$format)"
    done
    # An image of 4 x 0 pixels is extracted in either format (PNG cannot
    # hold it: it is written as the viewer's BMP file, with a note).
    run 0 extract empty_4x0.tqv -o e.bmp
    [[ $(ls e.bmp | tr '\n' ' ') == "empty_4x0.0.bmp empty_4x0.1.bmp empty_4x0.2.bmp " ]] || fail "BMP: $(ls e.bmp)"
    run 0 extract empty_4x0.tqv --format png -o e.png
    [[ $(ls e.png | tr '\n' ' ') == "empty_4x0.0.png empty_4x0.1.bmp empty_4x0.2.png " ]] || fail "PNG: $(ls e.png)"
    says "image 1 has no pixels"
    cmp -s e.bmp/empty_4x0.1.bmp e.png/empty_4x0.1.bmp || fail "the empty image's BMP files differ"
    ;;
  readers)
    # Headers that promise gigabytes, from a file and from a pipe: refused
    # with the reason, before the pixel area is allocated.
    while read -r file text; do
      cp "$FILES/$file" .
      peak_below 80 pack --memory-cap 4096 "$file" -o x.tqv
      grep -qF -- "$text" err || fail "$file: messages lack '$text': $(cat err)"
      code=0
      cat "$file" | /usr/bin/time -f %M -o peak "$TQV" pack - -o x.tqv >out 2>err || code=$?
      ((code == 3 && $(tail -1 peak) < 80 * 1024)) || fail "$file from a pipe: exit $code, $(tail -1 peak) KiB"
      grep -qF -- "$text" err || fail "$file from a pipe: messages lack '$text': $(cat err)"
    done <<'CASES'
huge.bmp truncated BMP pixel data
huge_rgba.png bad PNG
huge_gray.png bad PNG
huge.pgm truncated PGM/PPM raster
CASES
    only huge.bmp huge_rgba.png huge_gray.png huge.pgm peak
    # An image beyond the memory cap.
    cp "$FILES/over_cap.pgm" .
    run 5 pack --memory-cap 1 over_cap.pgm -o x.tqv
    says "over_cap.pgm: Out of memory!"
    # A PNG whose IDAT fails its CRC (and, in the sanitizer build, nothing leaks).
    cp "$FILES/bad_crc.png" .
    run 3 pack bad_crc.png -o x.tqv
    says "bad_crc.png: bad PNG"
    # PGM maxvals: 0 refused; 15 scaled to 0-255.
    cp "$FILES"/maxval* .
    run 3 pack maxval0.pgm -o x.tqv
    says "maxval 0"
    run 0 pack maxval15.pgm -o m15.tqv
    run 0 extract m15.tqv --format png -o m15
    "$CMP" maxval15.expected.pgm m15/m15.0.png || fail "maxval 15 is not scaled to 0-255"
    # A 32-bit BMP without an alpha mask keeps its fourth byte (0) in the
    # archive, and is opaque as PNG.
    cp "$FILES"/rgb32* .
    run 0 pack rgb32.bmp -o rgb32.tqv
    grep -q "32 bpp" <("$TQV" info rgb32.tqv) || fail "the 32-bit BMP is not kept as 32 bits"
    run 0 extract rgb32.tqv --format png -o rgb32
    "$CMP" rgb32.expected.ppm rgb32/rgb32.0.png || fail "the 32-bit BMP extracts with transparency"
    # PNG extraction shows the images as the viewer does: an 8-bit image
    # without a palette takes the one the palette image before it left,
    # pixel for pixel as in the BMP files.
    cp "$FILES/lent_palette.tqv" .
    run 0 extract lent_palette.tqv -o lb
    run 0 extract lent_palette.tqv --format png -o lp
    for i in 0 1; do
      "$CMP" lb/lent_palette.$i.bmp lp/lent_palette.$i.png || fail "image $i: the PNG and BMP files differ"
    done
    # Out of memory is a message and an exit code, not an abort: a 1.2 GB
    # BMP (sparse) read under a 600 MB address-space limit; /dev/zero is no
    # image at all.
    if [[ $SANITIZED == ON ]]; then
      echo "skipped under the sanitizers: address-space limits"
    else
      cp "$FILES/sparse_head.bmp" sparse.bmp
      truncate -s $((54 + 60000 * 20000)) sparse.bmp
      code=0
      (ulimit -v 600000 && exec "$TQV" pack sparse.bmp -o x.tqv) >out 2>err || code=$?
      [[ $code == 5 ]] || fail "pack of a 1.2 GB image under ulimit -v exited with $code: $(cat err)"
      says "Out of memory!"
      code=0
      (ulimit -v 600000 && exec "$TQV" pack /dev/zero -o x.tqv) >out 2>err || code=$?
      [[ $code == 3 ]] || fail "pack /dev/zero exited with $code: $(cat err)"
      says "unknown image format"
    fi
    ;;
  memory)
    # The sanitizer's quarantine would keep freed blocks in the peak.
    [[ $SANITIZED == ON ]] && export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=1"
    cp "$FILES/stored_near_cap.tqv" "$FILES/flat12.tqv" "$FILES/sparse_head.tqv" .
    # Archives are read by their block headers: a 2 GiB file (a skip block,
    # sparse) is listed, verified and extracted without being read.
    mv sparse_head.tqv sparse.tqv
    truncate -s $(($(stat -c %s sparse.tqv) + 0x80000000)) sparse.tqv
    peak_below 40 info sparse.tqv
    grep -q "1 image(s), 1 skip block(s)" out || fail "info of the sparse archive: $(cat out err)"
    peak_below 40 verify sparse.tqv
    grep -q "image 0: OK" out || fail "verify of the sparse archive: $(cat out err)"
    peak_below 40 extract sparse.tqv -o sparse
    [[ -s sparse/sparse.0.bmp ]] || fail "extract of the sparse archive: $(cat err)"
    # A stream is read no further than it can be an archive, and no further
    # than the memory cap.
    peak_below 40 info /dev/zero
    grep -qF "/dev/zero: bad file!" out || fail "info /dev/zero: $(cat out err)"
    code=0
    cat sparse.tqv | "$TQV" info --memory-cap 16 - >out 2>err || code=$?
    [[ $code == 5 ]] || fail "info of a 2 GiB stream with a 16 MiB cap exited with $code"
    says "Out of memory!"
    # A stored image just under the cap whose payload the 84-byte file does
    # not hold: refused before its pixel area is allocated.
    for cmd in verify "extract -o x1" "extract --format png -o x2"; do
      # shellcheck disable=SC2086
      peak_below 40 $cmd stored_near_cap.tqv
      grep -qF "Read error!" out err || fail "tqv $cmd stored_near_cap.tqv: $(cat out err)"
    done
    # Twelve images of 9 MiB each on eight threads: the images in flight
    # together stay within a 48 MiB cap (each one needs most of it).
    for cmd in verify "extract -o b" "extract --format png -o p"; do
      # shellcheck disable=SC2086
      peak_below 100 $cmd -j 8 --memory-cap 48 flat12.tqv
    done
    grep -q "12 image(s), 0 failed" <("$TQV" verify flat12.tqv) || fail "verify flat12.tqv"
    [[ $(ls b | wc -l) == 12 && $(ls p | wc -l) == 12 ]] || fail "extracted: $(ls b p)"
    # Out of memory is a message and an exit code, not an abort.
    if [[ $SANITIZED == ON ]]; then
      echo "skipped under the sanitizers: address-space limits"
    else
      for cmd in info verify "extract -o lim"; do
        code=0
        # shellcheck disable=SC2086
        (ulimit -v 1048576 && exec "$TQV" $cmd sparse.tqv) >out 2>err || code=$?
        [[ $code == 0 ]] || fail "tqv $cmd of 2 GiB under ulimit -v exited with $code: $(cat err)"
      done
      # The stored image made whole (4 GiB of zeros, sparse): within the cap,
      # beyond the address space.
      cp stored_near_cap.tqv whole.tqv
      truncate -s $((20 + 65535 * 65535)) whole.tqv
      for cmd in "verify whole.tqv" "extract whole.tqv -o w1" "extract --format png whole.tqv -o w2"; do
        code=0
        # shellcheck disable=SC2086
        (ulimit -v 1048576 && exec "$TQV" $cmd) >out 2>err || code=$?
        ((code == 4 || code == 5)) && grep -q "Out of memory!" out err ||
          fail "tqv $cmd under ulimit -v exited with $code: $(cat out err)"
      done
    fi
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
[[ $fails == 0 ]] && echo "$case_name: passed"
[[ $fails == 0 ]]
