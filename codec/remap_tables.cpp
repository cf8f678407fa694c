/*
 * Builds the tables between channel codes and byte values. The remap table starts as a plain
 * numbering and is changed only by swaps, so it stays a permutation and can be inverted. The
 * residual tables add a quantizer whose codes are meant to be read back through that same remap
 * table.
 */
#include "codec/remap_tables.h"

#include <algorithm>
#include <utility>

namespace tqv {

RemapTable buildRemapTable(int mode, int level) {
    RemapTable t;
    const int s = 2 * level + 1;
    if (mode == 0) {
        for (int i = 0; i < 256; ++i) t[i] = std::uint8_t(i);
        // Level 1 gives s = 3 and m = 85: codes 0 to 84 stand for 1, 4, ... 253, and code 85 takes
        // the left-over 255.
        const int m = (256 + level) / s;
        for (int r = 0; r < m; ++r) std::swap(t[r], t[level + r * s]);
        if (s * m < 256) std::swap(t[m], t[255]);
        return t;
    }
    t[0] = 0;
    for (int k = 1; k <= 127; ++k) {
        t[2 * k - 1] = std::uint8_t(-k);
        t[2 * k] = std::uint8_t(k);
    }
    t[255] = 128;
    if (level != 0) {
        for (int c = 1, d = s; d < 128; ++c, d = c * s) {
            std::swap(t[2 * c], t[2 * d]);
            std::swap(t[2 * c - 1], t[2 * d - 1]);
        }
    }
    return t;
}

RemapTable invertRemapTable(const RemapTable& t) {
    RemapTable inverse{};
    for (int n = 0; n < 256; ++n) inverse[t[n]] = std::uint8_t(n);
    return inverse;
}

ResidualCodeTables buildResidualCodeTables(int mode, int level) {
    ResidualCodeTables out;
    std::uint8_t* q = out.bytes.data();
    std::uint8_t* inv = q + 256;
    std::uint8_t* r = q + 512;
    const RemapTable rt = buildRemapTable(mode, level);
    std::copy(rt.begin(), rt.end(), r);
    const RemapTable it = invertRemapTable(rt);
    std::copy(it.begin(), it.end(), inv);
    const int s = 2 * level + 1;
    q[0] = 0;
    q[128] = 255;
    for (int v = 1; v <= level; ++v) {
        q[v] = 0;
        q[256 - v] = 0;
    }
    // At level 1, residuals 2 to 4 share code 2, which the remap table turns into 3; -2 to -4
    // share code 1, for -3.
    int c = 0, k = 1;
    for (int v = level + 1; v <= 127; ++v) {
        if (--k == 0) {
            ++c;
            k = s;
        }
        q[v] = std::uint8_t(2 * c);
        q[256 - v] = std::uint8_t(2 * c - 1);
    }
    return out;
}

}  // namespace tqv
