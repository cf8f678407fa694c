#!/usr/bin/env bash
# How the desktop tells a TQV archive: the MIME type by name and by content
# (a private MIME database), the file(1) magic entry, the desktop entry.
#   identity_test.sh mime DESKTOP_DIR WORK ARCHIVES
#   identity_test.sh magic COMPILED_MAGIC WORK ARCHIVES TQV
#   identity_test.sh desktop DESKTOP_DIR WORK
# Exit 77 (skipped) when a program the check needs is not installed.
set -u
what=$1
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
need() {
    command -v "$1" >/dev/null || { echo "skipped: $1 not found (package $2)"; exit 77; }
}
# An archive whose first block is a skip block: the detection must look past it.
with_skip_block() {  # SOURCE DEST
    { printf '\x81\x90\x32\x30\0\0\0\0\x03\0\0\0abc'; cat "$1"; } > "$2"
}

case $what in
mime)
    need update-mime-database shared-mime-info
    need gio libglib2.0-bin
    DESK=$2 WORK=$3 ARCHIVES=$4
    rm -rf "$WORK" && mkdir -p "$WORK/data/mime/packages" "$WORK/files"
    f=$WORK/files
    cp "$ARCHIVES/rgb24.mode1.tqv" "$f/x.tqv"
    cp "$ARCHIVES/pal4.context.tqv" "$f/HOLIDAY.TQV"
    cp "$ARCHIVES/gray8.match.tqv" "$f/noextension"
    with_skip_block "$ARCHIVES/rgb24.stored.tqv" "$f/skipfirst"
    printf 'plain words\n' > "$f/notes"
    printf '\x81\x8a\x32\x31rest' > "$f/wrongversion"
    # Private database only: the user's and the system's are not consulted.
    export XDG_DATA_HOME=$WORK/data XDG_DATA_DIRS=$WORK/empty
    type_of() { gio info -a standard::content-type "$1" 2>/dev/null | sed -n 's/.*standard::content-type: //p'; }
    # Without the type installed the files are something else: the check
    # below measures the XML, not an accident of the system database.
    [ "$(type_of "$f/noextension")" != image/x-tqv ] || bad "image/x-tqv known before the XML is installed"
    cp "$DESK/mime/tqv.xml" "$WORK/data/mime/packages/" &&
        update-mime-database "$WORK/data/mime" || bad "update-mime-database failed"
    for name in x.tqv HOLIDAY.TQV noextension skipfirst; do
        got=$(type_of "$f/$name")
        [ "$got" = image/x-tqv ] || bad "$name is '$got', expected image/x-tqv"
    done
    for name in notes wrongversion; do
        got=$(type_of "$f/$name")
        [ "$got" != image/x-tqv ] || bad "$name taken for image/x-tqv"
    done
    ;;
magic)
    need file file
    MGC=$2 WORK=$3 ARCHIVES=$4 TQV=$5
    rm -rf "$WORK" && mkdir -p "$WORK"
    with_skip_block "$ARCHIVES/rgb24.stored.tqv" "$WORK/skipfirst"
    "$TQV" extract "$ARCHIVES/rgb24.stored.tqv" --format png -o "$WORK" >/dev/null || bad "tqv extract to PNG"
    png=$WORK/rgb24.stored.0.png
    # Ours first, then the system's database, as an installed entry is used.
    system=$(file --version 2>/dev/null | sed -n 's/^magic file from //p')
    MAGIC_PATH="$MGC:${system:-/usr/share/misc/magic}"
    while IFS='|' read -r path want; do
        got=$(file -b -m "$MAGIC_PATH" "$path" 2>&1)
        [ "$got" = "$want" ] || bad "file $(basename "$path"): '$got', expected '$want'"
    done <<EOF
$ARCHIVES/rgb24.mode1.tqv|TQV image archive, first image 45 x 29, 24 bpp, compressed
$ARCHIVES/rgb24.stored.tqv|TQV image archive, first image 45 x 29, 24 bpp, stored
$ARCHIVES/pal4.match.tqv|TQV image archive, first image 45 x 29, 4 bpp palette, compressed
$ARCHIVES/gray8.context.tqv|TQV image archive, first image 45 x 29, 8 bpp gray, compressed
$ARCHIVES/photo24.match.tqv|TQV image archive, first image 300 x 200, 24 bpp, compressed
$ARCHIVES/several.tqv|TQV image archive, first image 45 x 29, 4 bpp palette, compressed
$WORK/skipfirst|TQV image archive, first image 45 x 29, 24 bpp, stored
EOF
    got=$(file -b --mime-type -m "$MAGIC_PATH" "$ARCHIVES/rgba32.mode2.tqv" "$WORK/skipfirst" | sort -u)
    [ "$got" = image/x-tqv ] || bad "MIME type '$got', expected image/x-tqv"
    got=$(file -b -m "$MAGIC_PATH" "$png")
    case $got in "PNG image data, 45 x 29"*) ;; *) bad "PNG no longer recognised: '$got'" ;; esac
    got=$(file -b --mime-type -m "$MAGIC_PATH" "$png")
    [ "$got" = image/png ] || bad "PNG's MIME type '$got'"
    printf '\x81\x8a\x31\x30rest of it' > "$WORK/version10"
    got=$(file -b -m "$MAGIC_PATH" "$WORK/version10")
    case $got in TQV*) bad "version 1.0 block head taken for TQV: '$got'" ;; esac
    ;;
desktop)
    need desktop-file-validate desktop-file-utils
    DESK=$2
    desktop-file-validate "$DESK/vaduzaro.desktop" || bad "desktop-file-validate"
    grep -qx 'Exec=vaduzaro O %f' "$DESK/vaduzaro.desktop" || bad "Exec line"
    grep -qx 'MimeType=image/x-tqv;' "$DESK/vaduzaro.desktop" || bad "MimeType line"
    grep -qx 'MimeType=image/x-tqv;' "$DESK/gdk-pixbuf/tqv.thumbnailer" || bad "thumbnailer MimeType line"
    icon=$(sed -n 's/^Icon=//p' "$DESK/vaduzaro.desktop")
    [ -f "$DESK/$icon.svg" ] || bad "icon $icon.svg missing"
    if command -v xmllint >/dev/null; then
        xmllint --noout "$DESK/$icon.svg" "$DESK/mime/tqv.xml" || bad "icon or MIME XML not well-formed"
    fi
    ;;
*)
    echo "unknown check $what"; exit 2 ;;
esac
if [ "$fails" -ne 0 ]; then
    echo "$what: $fails failure(s)"
    exit 1
fi
echo "$what: all checks passed"
