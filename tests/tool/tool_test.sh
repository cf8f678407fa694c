#!/usr/bin/env bash
# End-to-end test of the tqv tool: every subcommand, round trips through
# every method, and the refusals a user meets.
set -u
TQV=$1 MAKE=$2 CMP=$3 WORK=$4
rm -rf "$WORK" && mkdir -p "$WORK/in" "$WORK/out" && cd "$WORK"
"$MAKE" in || { echo "cannot make the test images"; exit 1; }
fails=0 passes=0
ok() { passes=$((passes + 1)); }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
expect_exit() {  # CODE DESCRIPTION CMD...
    local want=$1 what=$2; shift 2
    "$@" >out/stdout 2>out/stderr; local got=$?
    if [ "$got" = "$want" ]; then ok; else bad "$what: exit $got, expected $want ($(cat out/stderr))"; fi
}

# Round trips: every input through every method gives the same pixels back.
for img in rgb rgba gray pal scan; do
    for m in auto stored context match mode1 mode2; do
        case "$img:$m" in
            pal:mode1|pal:mode2|scan:mode1|scan:mode2) continue ;;  # prediction needs more than 4 bits per pixel
        esac
        if ! "$TQV" pack --method "$m" "in/$img.png" -o "$img.$m.tqv" 2>out/err; then
            if grep -q "method not built" out/err; then echo "skipped: $img with $m (method not built)"; continue; fi
            bad "pack $img with $m: $(cat out/err)"; continue
        fi
        rm -rf "x.$m" && "$TQV" extract "$img.$m.tqv" --format png -o "x.$m" >/dev/null 2>out/err || { bad "extract $img.$m: $(cat out/err)"; continue; }
        if "$CMP" "in/$img.png" "x.$m/$img.$m.0.png" 2>out/err; then ok; else bad "$img via $m: $(cat out/err)"; fi
    done
done
for m in context match mode1 mode2; do
    "$TQV" pack --method $m --per-channel in/rgb.png -o rgb.pc.$m.tqv 2>out/err
    if grep -q "method not built" out/err; then echo "skipped: per-channel $m (method not built)"; continue; fi
    if [ -f rgb.pc.$m.tqv ] && \
       "$TQV" extract rgb.pc.$m.tqv --format png -o x.pc.$m >/dev/null 2>&1 && \
       "$CMP" in/rgb.png x.pc.$m/rgb.pc.$m.0.png; then ok; else bad "per-channel $m round trip $(cat out/err)"; fi
done
# Transparency given by tRNS is kept: the images come back with their alpha.
for img in pal_trns gray_trns; do
    "$TQV" pack "in/$img.png" -o "$img.tqv" 2>out/err && "$TQV" extract "$img.tqv" --format png -o "x.$img" >/dev/null &&
        "$CMP" "in/$img.expected.png" "x.$img/$img.0.png" && ok || bad "tRNS of $img kept $(cat out/err)"
done
# Other inputs: BMP, PPM and PGM give the same pixels as the PNGs.
for f in rgb.bmp rgb.ppm gray.pgm; do
    "$TQV" pack "in/$f" -o "$f.tqv" && "$TQV" extract "$f.tqv" --format png -o xo >/dev/null &&
        "$CMP" "in/$f" "xo/${f}.0.png" && ok || bad "round trip of $f"
done

# A multi-image archive: info, --json, verify, BMP extraction, standard input.
expect_exit 0 "pack three" "$TQV" pack in/rgb.png in/pal.png in/gray.png -o three.tqv
"$TQV" info three.tqv > out/info || bad "info"
grep -q "3 image(s)" out/info && ok || bad "info lists three images: $(cat out/info)"
"$TQV" info --json three.tqv > out/info.json || bad "info --json"
grep -q '"width": 97' out/info.json && grep -q '"valid": true' out/info.json && ok || bad "info --json content"
expect_exit 0 "verify good" "$TQV" verify three.tqv
grep -c ": OK" out/stdout | grep -q 3 && ok || bad "verify reports three OK"
expect_exit 0 "extract bmp" "$TQV" extract three.tqv -o bmps
[ -f bmps/three.0.bmp ] && [ -f bmps/three.2.bmp ] && ok || bad "extracted BMP names"
head -c 2 bmps/three.1.bmp | grep -q BM && ok || bad "BMP signature"
expect_exit 2 "extract refuses to overwrite" "$TQV" extract three.tqv -o bmps
expect_exit 0 "extract --force overwrites" "$TQV" extract three.tqv -o bmps --force
"$TQV" info - < three.tqv | grep -q "3 image(s)" && ok || bad "info from standard input"
"$TQV" pack in/gray.png -o - > stdout.tqv 2>/dev/null && "$TQV" verify stdout.tqv >/dev/null && ok || bad "pack to standard output"

# A file name that is not UTF-8: info --json stays JSON, with U+FFFD in
# "file" and the bytes, one character each, in "file_bytes".
odd=$(printf 'odd\xff\xe2\x82name.tqv')
cp three.tqv "$odd"
"$TQV" info --json "$odd" > out/odd.json || bad "info --json of an odd name"
grep -q '"file": "odd\\ufffd\\ufffdname.tqv"' out/odd.json && ok || bad "odd name as UTF-8: $(head -3 out/odd.json)"
grep -q '"file_bytes": "odd\\u00ff\\u00e2\\u0082name.tqv"' out/odd.json && ok || bad "odd name's bytes: $(head -3 out/odd.json)"
LC_ALL=C grep -q $'[\x80-\xff]' out/odd.json && bad "raw bytes in the JSON" || ok
"$TQV" info --json three.tqv | grep -q '"file_bytes"' && bad "file_bytes for a UTF-8 name" || ok

# Options that cannot apply to an image are named in the refusal.
expect_exit 3 "per-channel on 1 bit" "$TQV" pack --per-channel in/scan.png -o s.tqv
grep -q -- "--per-channel needs 8 to 32 bits per pixel" out/stderr && ok || bad "per-channel refusal: $(cat out/stderr)"
expect_exit 3 "transforms on gray" "$TQV" pack --method context --transforms on in/gray.png -o g.tqv
grep -q -- "--transforms on needs a 24- or 32-bit colour image: a gray image" out/stderr && ok ||
    bad "transforms refusal: $(cat out/stderr)"
expect_exit 3 "stored per channel" "$TQV" pack --method stored --per-channel in/rgb.png -o r.tqv
grep -q -- "--per-channel does not go with --method stored" out/stderr && ok || bad "stored refusal: $(cat out/stderr)"

# Bad inputs.
expect_exit 2 "missing input" "$TQV" pack in/nothing.png -o n.tqv
grep -q "in/nothing.png" out/stderr && ok || bad "missing input names the file"
expect_exit 3 "16 bits per channel" "$TQV" pack in/deep16.png -o d.tqv
grep -q "16 bits per channel" out/stderr && ok || bad "16-bit refusal says why: $(cat out/stderr)"
expect_exit 2 "existing output" "$TQV" pack in/gray.png -o three.tqv
expect_exit 1 "unknown method" "$TQV" pack --method zip in/gray.png -o z.tqv
expect_exit 1 "effort out of range" "$TQV" pack --effort 0 in/gray.png -o z.tqv
expect_exit 1 "decode-speed share out of range" "$TQV" pack --decode-speed=100 in/gray.png -o z.tqv
# The quick levels and the decode-speed preference still write archives that read back.
for o in "--effort 1" "--effort 3 --decode-speed 10" "--decode-speed=25"; do
    rm -f q.tqv && "$TQV" pack $o in/rgb.png -o q.tqv 2>out/err && rm -rf x.q &&
        "$TQV" extract q.tqv --format png -o x.q >/dev/null && "$CMP" in/rgb.png x.q/q.0.png && ok ||
        bad "pack $o round trip: $(cat out/err)"
done
expect_exit 0 "extract to standard output" "$TQV" extract three.tqv -o -
[ "$(grep -ac '^ENDHDR$' out/stdout)" = 3 ] && ok || bad "extract -o - writes a stream of the three images"
[ ! -e ./- ] && ok || bad "extract -o - made a folder named -"
expect_exit 1 "unknown command" "$TQV" frobnicate
expect_exit 0 "help" "$TQV" --help
expect_exit 0 "version" "$TQV" --version
head -c 300 three.tqv > cut.tqv
expect_exit 4 "truncated archive: verify" "$TQV" verify cut.tqv
expect_exit 4 "truncated archive: extract" "$TQV" extract cut.tqv -o cut
printf 'not an archive' > junk.tqv
expect_exit 3 "not an archive" "$TQV" extract junk.tqv -o junk
expect_exit 2 "missing archive" "$TQV" info nothing.tqv

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
