// The kernels of the match method's rank tables: moving entries up, halving
// the frequencies and their counts, and the spread of a table. The portable
// forms are here; match_kernels_sse2.h has the vector forms, which give the
// same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/kernels.h"

namespace tqv::match {

struct RankEntry {
    std::uint8_t freq;
    std::uint8_t byte;
};

static_assert(sizeof(RankEntry) == 2, "rank entries are moved as 16-bit lanes");

namespace portable {

// Entries j..i-1 one place down (to j+1..i), j <= i. The table is followed by
// 16 spare entries, which a kernel may rewrite with the values they hold.
inline void moveUp(RankEntry* e, int j, int i) {
    if (i > j) std::memmove(e + j + 1, e + j, std::size_t(i - j) * sizeof(RankEntry));
}

// Halves the frequencies of a table (all of them: the frequencies decrease,
// so the zeros that end the used part are all that follow it); returns their
// new sum.
inline std::int32_t halve(RankEntry* e) {
    std::int32_t sum = 0;
    for (int k = 0; k < 256 && e[k].freq != 0; ++k) {
        e[k].freq = std::uint8_t(e[k].freq >> 1);
        sum += e[k].freq;
    }
    return sum;
}

// After halving, an entry is above g exactly when it was above 2g + 1: the
// counts follow from the old ones without a scan of the table.
inline void halveAbove(std::uint8_t* a) {
    for (int g = 0; g < 128; ++g) a[g] = a[2 * g + 1];
    for (int g = 128; g < 256; ++g) a[g] = 0;
}

// The number of leading entries whose frequencies sum to more than x (256
// when all of them do not); the first n entries are already taken from x.
inline int spreadOf(const RankEntry* e, std::int32_t x, int n = 0) {
    while (n < 256) {
        x -= e[n].freq;
        ++n;
        if (x < 0) break;
    }
    return n;
}

}  // namespace portable
}  // namespace tqv::match

#if TQV_KERNELS_SSE2
#include "methods/match/match_kernels_sse2.h"
namespace tqv::match { namespace kernels = sse2; }
#else
namespace tqv::match { namespace kernels = portable; }
#endif
