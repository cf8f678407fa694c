#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds the example program
# against the installed package (CMake config and pkg-config), then runs it.
set -eu
BUILD=$1 EXAMPLE=$2 WORK=$3 GEN=${4:-Ninja}
rm -rf "$WORK" && mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
test -f "$WORK/prefix/include/tqv/tqv.h"
cmake -S "$EXAMPLE" -B "$WORK/example" -G "$GEN" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/example" >/dev/null
LD_LIBRARY_PATH="$WORK/prefix/lib:${LD_LIBRARY_PATH:-}" "$WORK/example/tqv_example" "$WORK/example.tqv"
test -s "$WORK/example.tqv"
# pkg-config finds the same library.
if command -v pkg-config >/dev/null; then
    PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" pkg-config --cflags --libs tqv | grep -q -- "-ltqv"
    c++ -std=c++20 "$EXAMPLE/main.cpp" -o "$WORK/example_pc" \
        $(PKG_CONFIG_PATH="$WORK/prefix/lib/pkgconfig" pkg-config --cflags --libs tqv)
    LD_LIBRARY_PATH="$WORK/prefix/lib" "$WORK/example_pc" >/dev/null
fi
echo "installed library works"
