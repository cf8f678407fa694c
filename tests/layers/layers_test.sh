#!/usr/bin/env bash
# scripts/check_layers.py on a tree of four files: clean it passes; each
# planted include that goes up or sideways makes it fail naming the line.
set -u
CHECK=$1 WORK=$2
fails=0
plant() {  # FILE INCLUDE -> a fresh tree with that include added to FILE
    rm -rf "$WORK" && mkdir -p "$WORK"/{common,codec,archive,tools,tests}
    echo '#pragma once' > "$WORK/common/base.h"
    printf '#include "common/base.h"\n' > "$WORK/codec/image.h"
    printf '#include "codec/image.h"\n#include "common/base.h"\n' > "$WORK/archive/reader.cpp"
    printf '#include "tqv/tqv.h"\n#include "tools/io.h"\n' > "$WORK/tools/main.cpp"
    printf '#include "archive/reader.h"\n' > "$WORK/tests/any.cpp"
    [ -n "$1" ] && printf '#include "%s"\n' "$2" >> "$WORK/$1"
    return 0
}
plant "" ""
/usr/bin/python3 "$CHECK" "$WORK" >/dev/null || { echo "FAIL: a clean tree is refused"; fails=$((fails + 1)); }
while read -r file include; do
    plant "$file" "$include"
    out=$(/usr/bin/python3 "$CHECK" "$WORK"); code=$?
    if [ "$code" != 1 ] || ! grep -q "^$file:[0-9]*: .*$include" <<<"$out"; then
        echo "FAIL: $file including $include: exit $code: $out"; fails=$((fails + 1))
    fi
done <<'CASES'
common/base.h codec/image.h
codec/image.h archive/reader.h
archive/reader.cpp tools/io.h
tools/main.cpp codec/image.h
tools/main.cpp archive/reader.h
CASES
[ "$fails" = 0 ] && echo "layers: planted includes caught"
[ "$fails" = 0 ]
