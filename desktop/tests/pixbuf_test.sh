#!/usr/bin/env bash
# The gdk-pixbuf loader through a private loaders cache:
#   - gdk-pixbuf-thumbnailer -s 128 writes a thumbnail of every fixture
#     archive, no larger than 128 pixels and of the image's colours;
#   - through the gdk-pixbuf API at full size, every first image equals the
#     pixels the fixtures say it shows;
#   - truncated and garbage files fail with the library's message, no crash.
#   pixbuf_test.sh LOADER ARCHIVES WORK MIME_XML [ASAN_RUNTIME]
# gdk-pixbuf picks a loader by the MIME type GIO guesses from the content,
# so the type is installed into a private MIME database first.
# With ASAN_RUNTIME (a build with the sanitizers) the programs that load the
# module run with that runtime preloaded.
set -u
LOADER=$1 ARCHIVES=$2 WORK=$3 MIME_XML=$4 ASAN_RUNTIME=${5:-}
HERE=$(cd "$(dirname "$0")" && pwd)
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null)
[ -x "$query" ] || query=$(command -v gdk-pixbuf-query-loaders)
[ -n "$query" ] && [ -x "$query" ] || { echo "skipped: gdk-pixbuf-query-loaders not found (package libgdk-pixbuf-2.0-0)"; exit 77; }
command -v gdk-pixbuf-thumbnailer >/dev/null ||
    { echo "skipped: gdk-pixbuf-thumbnailer not found (package gdk-pixbuf-thumbnailer or libgdk-pixbuf2.0-bin)"; exit 77; }
/usr/bin/python3 -c 'import gi; gi.require_version("GdkPixbuf", "2.0"); from gi.repository import GdkPixbuf' 2>/dev/null ||
    { echo "skipped: the GdkPixbuf Python binding is missing (packages python3-gi, gir1.2-gdkpixbuf-2.0)"; exit 77; }

command -v update-mime-database >/dev/null || { echo "skipped: update-mime-database not found (package shared-mime-info)"; exit 77; }

rm -rf "$WORK" && mkdir -p "$WORK/thumbs" "$WORK/damaged" "$WORK/data/mime/packages"
cp "$MIME_XML" "$WORK/data/mime/packages/" && update-mime-database "$WORK/data/mime" || bad "update-mime-database"
export XDG_DATA_HOME=$WORK/data
if [ -n "$ASAN_RUNTIME" ]; then
    export LD_PRELOAD=$ASAN_RUNTIME
    # The hosts' own allocations (GLib, Python) are not the module's leaks.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
fi
"$query" "$LOADER" > "$WORK/loaders.cache" 2>"$WORK/query.err" || bad "query-loaders: $(cat "$WORK/query.err")"
grep -q '"image/x-tqv"' "$WORK/loaders.cache" || bad "the loaders cache does not list image/x-tqv: $(cat "$WORK/loaders.cache")"
export GDK_PIXBUF_MODULE_FILE=$WORK/loaders.cache

# Only the exported entry points: the library inside stays private.
if command -v nm >/dev/null; then
    exported=$(nm -D --defined-only "$LOADER" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ')
    [ "$exported" = "fill_info fill_vtable " ] || bad "the module exports more than its entry points: $exported"
fi

# Thumbnails of every archive: written, at most 128 pixels, the size kept in
# proportion; the pixel and size check is the Python script's.
while read -r archive _; do
    [ -n "$archive" ] || continue
    out=$WORK/thumbs/$archive.png
    gdk-pixbuf-thumbnailer -s 128 "$ARCHIVES/$archive" "$out" 2>"$WORK/thumb.err" ||
        bad "thumbnail of $archive: $(cat "$WORK/thumb.err")"
done < "$ARCHIVES/manifest"

# Damaged archives: cut inside the image, only a block head, garbage after
# one, a foreign file with a .tqv name. Each must fail with a message, and
# none may crash (a signal shows as an exit code above 128).
src=$ARCHIVES/rgb24.mode2.tqv
size=$(stat -c %s "$src")
head -c $((size / 2)) "$src" > "$WORK/damaged/half.tqv"
head -c $((size - 1)) "$src" > "$WORK/damaged/lastbyte.tqv"
head -c 12 "$src" > "$WORK/damaged/header.tqv"
head -c 4 "$src" > "$WORK/damaged/head.tqv"
# Compressed bytes from the middle of another archive stand in for noise.
noise() { tail -c +2001 "$ARCHIVES/photo24.match.tqv" | head -c "$1"; }
{ head -c 4 "$src"; noise 3000; } > "$WORK/damaged/garbage.tqv"
noise 3000 > "$WORK/damaged/random.tqv"
printf 'not an archive at all\n' > "$WORK/damaged/text.tqv"
# An image header claiming 65535 x 65535 pixels: refused before allocating.
{ head -c 4 "$src"; printf '\377\377\377\377'; tail -c +9 "$src"; } > "$WORK/damaged/huge.tqv"
for f in "$WORK"/damaged/*.tqv; do
    gdk-pixbuf-thumbnailer -s 128 "$f" "$f.png" 2>"$f.err"
    rc=$?
    name=$(basename "$f")
    if [ "$rc" -ge 128 ]; then bad "$name: crashed (exit $rc): $(head -5 "$f.err")"; continue; fi
    [ "$rc" -ne 0 ] || bad "$name: thumbnail written from a damaged file"
    [ ! -s "$f.png" ] || bad "$name: a thumbnail file was left"
    [ -s "$f.err" ] || bad "$name: failed without a message"
done
# The truncated archives reach the loader (they begin with a block head), so
# their message must be the library's, not gdk-pixbuf's "unknown format".
for name in half lastbyte header huge; do
    if grep -qi "recognize\|unknown" "$WORK/damaged/$name.tqv.err" ||
       ! grep -q "!" "$WORK/damaged/$name.tqv.err"; then
        bad "$name.tqv: not the library's message: $(cat "$WORK/damaged/$name.tqv.err")"
    fi
done
echo "message for a truncated archive: $(tr -s '\n' ' ' < "$WORK/damaged/half.tqv.err")"

/usr/bin/python3 "$HERE/pixbuf_pixels.py" "$ARCHIVES" "$WORK/thumbs" "$WORK/damaged" || bad "pixels through the gdk-pixbuf API"

if [ "$fails" -ne 0 ]; then
    echo "$fails failure(s)"
    exit 1
fi
echo "gdk-pixbuf loader: all checks passed"
