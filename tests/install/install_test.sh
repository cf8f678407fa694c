#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds the example
# programs against the installed package (CMake config and pkg-config), then
# runs them; a C program decodes the reference vectors through the installed
# C interface.
set -eu
BUILD=$1 EXAMPLES=$2 WORK=$3 GEN=${4:-Ninja} CVECTORS=${5:-} VECTORS=${6:-}
rm -rf "$WORK" && mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
for h in tqv.h tqv_c.h version.h; do test -f "$WORK/prefix/include/tqv/$h"; done
for f in share/man/man1/tqv.1 share/man/man1/vaduzaro.1 share/bash-completion/completions/tqv; do
    test -f "$WORK/prefix/$f" || { echo "not installed: $f"; exit 1; }
done
LIB="$WORK/prefix/lib"
[ -d "$LIB" ] || LIB=$(dirname "$(find "$WORK/prefix" -name 'libtqv.so*' | head -1)")
export LD_LIBRARY_PATH="$LIB:${LD_LIBRARY_PATH:-}"

cmake -S "$EXAMPLES/decode" -B "$WORK/example" -G "$GEN" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/example" >/dev/null
"$WORK/example/tqv_example" "$WORK/example.tqv"
test -s "$WORK/example.tqv"

# The C example, a C-only project.
cmake -S "$EXAMPLES/decode_c" -B "$WORK/example_c" -G "$GEN" -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/example_c" >/dev/null
"$WORK/example_c/decode_c" "$WORK/example.tqv" "$WORK/example.pam" | grep -q "image 0 decoded"
head -c 2 "$WORK/example.pam" | grep -q P7

# Only the library's own symbols are exported, each under the one version.
if command -v nm >/dev/null; then
    bad=$(nm -D --defined-only "$LIB"/libtqv.so | awk '$2 ~ /[TDBRW]/ {print $3}' | grep -v '@@TQV_' || true)
    [ -z "$bad" ] || { echo "unversioned exports: $bad"; exit 1; }
    nm -D --defined-only "$LIB"/libtqv.so | grep -q ' tqv_decode_into@@TQV_'
fi

if command -v pkg-config >/dev/null; then
    PC="$WORK/prefix/lib/pkgconfig"
    [ -d "$PC" ] || PC=$(dirname "$(find "$WORK/prefix" -name tqv.pc | head -1)")
    PKG_CONFIG_PATH="$PC" pkg-config --cflags --libs tqv | grep -q -- "-ltqv"
    c++ -std=c++20 "$EXAMPLES/decode/main.cpp" -o "$WORK/example_pc" $(PKG_CONFIG_PATH="$PC" pkg-config --cflags --libs tqv)
    "$WORK/example_pc" >/dev/null
    # The reference vectors through the installed C interface, from C.
    if [ -n "$CVECTORS" ]; then
        cc -std=c99 -Wall -Wextra -Werror "$CVECTORS" -o "$WORK/c_vectors" \
            $(PKG_CONFIG_PATH="$PC" pkg-config --cflags --libs tqv)
        if [ -d "$VECTORS/match" ]; then
            "$WORK/c_vectors" "$VECTORS"
        else
            echo "no reference vectors at $VECTORS: the C vector run is left out"
        fi
    fi
fi
echo "installed library works"
