#!/usr/bin/env bash
# The desktop pieces installed with cmake --install into a scratch prefix,
# each then used from where it was installed: the viewer program, the MIME
# type (a database built from the installed XML), the compiled magic, the
# gdk-pixbuf loader (run through the installed .thumbnailer's Exec line) and
# the Qt plugins (found under the installed plugin folder).
#   install_test.sh BUILD WORK ARCHIVES PIXBUF_DIR QT5_DIR QT6_DIR
# The last three are the install folders under the prefix, empty for a piece
# that is not built.
set -u
BUILD=$1 WORK=$2 ARCHIVES=$3 PIXBUF_DIR=$4 QT5_DIR=$5 QT6_DIR=$6
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
rm -rf "$WORK" && mkdir -p "$WORK"
P=$WORK/prefix
cmake --install "$BUILD" --prefix "$P" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; exit 1; }

for f in bin/vaduzaro share/applications/vaduzaro.desktop share/mime/packages/tqv.xml \
         share/icons/hicolor/scalable/apps/vaduzaro.svg share/icons/hicolor/48x48/apps/vaduzaro.png \
         share/tqv/tqv.magic; do
    [ -f "$P/$f" ] || bad "$f not installed"
done
[ -x "$P/bin/vaduzaro" ] || bad "vaduzaro not executable"
cp "$ARCHIVES/rgb24.mode1.tqv" "$WORK/holiday"   # no extension: by content only

if command -v update-mime-database >/dev/null && command -v gio >/dev/null; then
    update-mime-database "$P/share/mime" >/dev/null 2>&1 || bad "update-mime-database on the installed XML"
    got=$(XDG_DATA_HOME=$P/share XDG_DATA_DIRS=$WORK/none gio info -a standard::content-type "$WORK/holiday" |
          sed -n 's/.*content-type: //p')
    [ "$got" = image/x-tqv ] || bad "installed MIME type: '$got'"
fi
if [ -f "$P/share/tqv/tqv.mgc" ]; then
    got=$(file -b --mime-type -m "$P/share/tqv/tqv.mgc" "$WORK/holiday")
    [ "$got" = image/x-tqv ] || bad "installed magic: '$got'"
fi

if [ -n "$PIXBUF_DIR" ]; then
    loader=$P/$PIXBUF_DIR/libpixbufloader-tqv.so
    entry=$P/share/thumbnailers/tqv.thumbnailer
    [ -f "$loader" ] || bad "loader not installed at $PIXBUF_DIR"
    [ -f "$entry" ] || bad "thumbnailer entry not installed"
    query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null)
    if [ -f "$loader" ] && [ -f "$entry" ] && [ -x "$query" ] && command -v gdk-pixbuf-thumbnailer >/dev/null; then
        "$query" "$loader" > "$WORK/loaders.cache"
        # The file manager's way: the entry's Exec line with its fields filled.
        cmd=$(sed -n 's/^Exec=//p' "$entry")
        cmd=${cmd//%s/128}
        cmd=${cmd//%u/file:\/\/$WORK\/holiday}
        cmd=${cmd//%o/$WORK/thumb.png}
        GDK_PIXBUF_MODULE_FILE=$WORK/loaders.cache XDG_DATA_HOME=$P/share $cmd 2>"$WORK/thumb.err" ||
            bad "thumbnailer entry: $(cat "$WORK/thumb.err")"
        head -c 8 "$WORK/thumb.png" 2>/dev/null | grep -q PNG || bad "no PNG thumbnail from the thumbnailer entry"
    fi
fi

for qt in 5:"$QT5_DIR" 6:"$QT6_DIR"; do
    major=${qt%%:*} dir=${qt#*:}
    [ -n "$dir" ] || continue
    [ -f "$P/$dir/imageformats/libqtqv.so" ] || bad "Qt $major plugin not installed at $dir/imageformats"
done

if [ "$fails" -ne 0 ]; then
    echo "$fails failure(s)"
    exit 1
fi
echo "installed desktop pieces work"
