// The model of the match method, shared by its decoder and its encoder so
// that the two cannot drift: the 18 alphabets with their default code
// lengths, the prefix codes and their multi-level decoding tables, the
// literal contexts with their rank tables and selectors, the distance table,
// the length table and the match levels.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "methods/match/match_kernels.h"

namespace tqv::match {

// ---------------------------------------------------------------------------
// Alphabets

inline constexpr int kAlphabetCount = 18;
inline constexpr int kMaxCodeLength = 15;
inline constexpr int kMaxAlphabetSize = 257;

// A0..A4: continuation after a match at match levels 1..5.
inline constexpr int kContinueAlphabet = 0;
// A5..A9: the match symbol at decode levels 1..5.
inline constexpr int kMatchAlphabet = 4;  // A(kMatchAlphabet + D)
inline constexpr int kCopyAlphabet = 10;  // distance of a short or long copy
inline constexpr int kZeroRunAlphabet = 11;
inline constexpr int kLiteralAlphabet = 12;  // A(12 + selector)
inline constexpr int kCodeLengthAlphabetSize = 21;

inline constexpr std::array<int, kAlphabetCount> kAlphabetSize = {3,   4,   5,   6,   7,   128, 128, 128, 128,
                                                                   128, 32,  24,  257, 257, 257, 257, 257, 257};

namespace detail {

// Parses "L, LxN, ..." (a bare L is one symbol of length L, LxN is N symbols).
template <std::size_t N>
constexpr std::array<std::uint8_t, N> expandRuns(const char* s) {
    std::array<std::uint8_t, N> out{};
    std::size_t at = 0;
    while (*s) {
        while (*s == ' ' || *s == ',') ++s;
        if (!*s) break;
        int len = 0;
        while (*s >= '0' && *s <= '9') len = len * 10 + (*s++ - '0');
        int count = 1;
        if (*s == 'x') {
            ++s;
            count = 0;
            while (*s >= '0' && *s <= '9') count = count * 10 + (*s++ - '0');
        }
        for (int i = 0; i < count; ++i) {
            if (at >= N) throw "too many code lengths";  // constant evaluation fails
            out[at++] = std::uint8_t(len);
        }
    }
    if (at != N) throw "too few code lengths";
    return out;
}

template <std::size_t N>
constexpr bool isComplete(const std::array<std::uint8_t, N>& lengths) {
    std::uint32_t sum = 0;
    for (auto l : lengths)
        if (l) sum += std::uint32_t(1) << (kMaxCodeLength - l);
    return sum == (std::uint32_t(1) << kMaxCodeLength);
}

inline constexpr auto kA0 = expandRuns<3>("1, 2x2");
inline constexpr auto kA1 = expandRuns<4>("1, 3x2, 2");
inline constexpr auto kA2 = expandRuns<5>("1, 3, 4x2, 2");
inline constexpr auto kA3 = expandRuns<6>("2, 3x4, 2");
inline constexpr auto kA4 = expandRuns<7>("2, 4, 5x2, 4x2, 1");
inline constexpr auto kA5 = expandRuns<128>(
    "5, 4, 5, 4, 6, 5, 6, 5, 6, 5, 6x4, 7, 6, 7, 6, 7, 6, 7, 6, 7x33, 8x58, 9, 8, 9x13");
inline constexpr auto kA6 = expandRuns<128>(
    "6x2, 7, 4, 6, 7x2, 5, 6, 7x2, 5, 6, 7x2, 6, 7x3, 6, 7x2, 8, 6, 7x2, 8, 6, 7x2, 8, 6, 7x2, 8, 6, 7x2, 8, "
    "6, 7x2, 8, 6, 7x2, 8, 6, 7x2, 8, 7x3, 8, 7x3, 8, 7x2, 8x2, 7x2, 8x2, 7x2, 8x2, 7x2, 8x2, 7x2, 8x2, 7x2, "
    "8x2, 7x2, 8x2, 7, 8x3, 7x2, 8x2, 7, 8x3, 7, 8x3, 7, 8x2, 9, 7, 8x2, 9, 7, 8x3, 7, 8x3, 7, 8x3, 7, 8x3, 7");
inline constexpr auto kA7 = expandRuns<128>(
    "6x4, 7x3, 3, 6x2, 7x4, 8, 5, 6x2, 7x3, 8x2, 6x2, 7x3, 8x3, 6x2, 7x3, 8x2, 9, 6, 7x4, 8x2, 9, 6, 7x4, 8x2, "
    "9, 6, 7x4, 8x2, 9, 7x3, 8x4, 9, 7x3, 8x4, 9, 7x3, 8x4, 9, 7x3, 8x4, 9, 7x3, 8x4, 9, 7x3, 8x3, 9x2, 7x3, "
    "8x3, 9x2, 7x3, 8x2, 9x3, 7");
inline constexpr auto kA8 = expandRuns<128>(
    "5, 6x5, 7, 6, 7x5, 8x2, 3, 6x4, 7x4, 8x6, 9, 5, 6x2, 7x4, 8, 7, 8x4, 9x3, 5, 6x2, 7x4, 8x6, 9x3, 6, 7x6, "
    "8x4, 9x5, 6, 7x4, 8x6, 9x4, 10, 6, 7x4, 8x4, 9, 8, 9x4, 10, 6, 7x4, 8x4, 9x4, 10, 9, 10, 7");
inline constexpr auto kA9 = expandRuns<128>(
    "6x8, 7x12, 6x3, 5x7, 6, 5, 7x8, 8x10, 9x2, 8, 7x2, 6x4, 7x3, 8x2, 7x4, 8x8, 9x8, 8x2, 7x6, 8x2, 9, 10, "
    "7x2, 8x6, 9x10, 10, 9x2, 8x3, 7x2, 8x3, 9, 10x2");
inline constexpr auto kA10 = expandRuns<32>("3, 4x2, 5x7, 6x14, 3, 4, 5x2, 6x4");
inline constexpr auto kA11 = expandRuns<24>("4x8, 5x16");
inline constexpr auto kA12 = expandRuns<257>("6, 3, 4x2, 5x6, 6x9, 7x13, 8x20, 9x27, 10x178");
inline constexpr auto kA14 =
    expandRuns<257>("6, 3x2, 4x4, 5x7, 6x6, 7x7, 8x9, 9x10, 10x14, 11x17, 12x152, 13x28");
inline constexpr auto kA15 =
    expandRuns<257>("5, 2, 3x2, 4x3, 5x4, 6x3, 7x4, 8x6, 9x7, 10x8, 11x11, 12x21, 13x186");
inline constexpr auto kA16 =
    expandRuns<257>("4, 2, 3x3, 4x2, 5x2, 6x3, 7x2, 8x4, 9x4, 10x7, 11x8, 12x13, 13x205, 14x2");
inline constexpr auto kA17 =
    expandRuns<257>("3, 2x2, 3, 4, 5x2, 6x2, 7x2, 8x2, 9x3, 10x5, 11x9, 12x225, 13x2");

static_assert(isComplete(kA0) && isComplete(kA1) && isComplete(kA2) && isComplete(kA3) && isComplete(kA4));
static_assert(isComplete(kA5) && isComplete(kA6) && isComplete(kA7) && isComplete(kA8) && isComplete(kA9));
static_assert(isComplete(kA10) && isComplete(kA11) && isComplete(kA12) && isComplete(kA14));
static_assert(isComplete(kA15) && isComplete(kA16) && isComplete(kA17));

}  // namespace detail

// The built-in code lengths of alphabet a (kAlphabetSize[a] entries).
inline const std::uint8_t* defaultLengths(int a) {
    static constexpr const std::uint8_t* kTables[kAlphabetCount] = {
        detail::kA0.data(),  detail::kA1.data(),  detail::kA2.data(),  detail::kA3.data(),  detail::kA4.data(),
        detail::kA5.data(),  detail::kA6.data(),  detail::kA7.data(),  detail::kA8.data(),  detail::kA9.data(),
        detail::kA10.data(), detail::kA11.data(), detail::kA12.data(), detail::kA12.data(), detail::kA14.data(),
        detail::kA15.data(), detail::kA16.data(), detail::kA17.data()};
    return kTables[a];
}

// Code-length code: symbols 16..20 repeat the last difference value.
struct LengthRun {
    int base;
    int extraBits;
};
inline constexpr LengthRun kLengthRuns[5] = {{2, 0}, {3, 0}, {4, 1}, {6, 3}, {14, 0}};

// Zero runs of channel mode 2: symbol Z -> length base plus extra bits.
inline constexpr int kZeroRunSymbols = 24;
inline constexpr int zeroRunBase(int z) {
    constexpr int kBase[8] = {22, 24, 28, 36, 52, 84, 148, 276};
    return z < 16 ? z + 6 : kBase[z - 16];
}
inline constexpr int zeroRunExtraBits(int z) { return z < 16 || z == 23 ? 0 : z - 15; }
inline constexpr int kMinZeroRun = 6;
inline constexpr int kMaxZeroRun = 276;

// Match lengths by length index.
inline constexpr std::array<int, 32> kLengthTable = {5,  6,  7,  8,  9,  10, 11,  12,  13,  14,  15,
                                                     16, 17, 18, 19, 20, 21, 22,  23,  24,  25,  27,
                                                     30, 35, 43, 56, 77, 111, 166, 255, 399, 632};

// Match level S -> length that raises it (level 5 never rises).
inline constexpr int kLevelThreshold[6] = {0, 6, 8, 12, 20, 1 << 30};

inline constexpr int kLongCopyBytes = 12;
inline constexpr int kShortCopyEntries = 24;  // copy symbols below this use the distance table
inline constexpr int kMaxDistance = 16383;

// ---------------------------------------------------------------------------
// Prefix codes

// A prefix code with its multi-level decoding tables. A table entry is a
// leaf (kLeaf | symbol) or a link (offset << 4 | width of the linked table).
// The bit pattern of every symbol follows from how the tables are filled;
// the encoder takes its codes from the same tables.
struct PrefixCode {
    static constexpr std::uint32_t kLeaf = 0x80000000u;
    // 2 KiB a table: the literal codes' six stay in the first-level cache
    // beside the rank tables; longer codes (rare symbols) walk the tables.
    static constexpr int kFastBits = 10;

    int size = 0;
    int rootWidth = 0;
    std::vector<std::uint32_t> tables;               // root table at offset 0
    std::array<std::uint16_t, kMaxAlphabetSize> code{};  // bits in reading order, first bit lowest
    std::array<std::uint8_t, kMaxAlphabetSize> length{};
    // Direct lookup of the next kFastBits bits: length << 9 | symbol, or 0
    // when the code is longer (then the tables are walked).
    std::array<std::uint16_t, 1u << kFastBits> fast{};
    // The bits a lookup takes: as many as the longest code has, up to
    // kFastBits. The entries repeat beyond them, so a code of short ones
    // (the small alphabets' above all) looks up the start of its table
    // alone and keeps few cache lines busy.
    std::uint32_t fastMask = 0;

    static bool isLeaf(std::uint32_t e) { return (e & kLeaf) != 0; }
    static int leafSymbol(std::uint32_t e) { return int(e & 0xFFFF); }
    static std::uint32_t linkOffset(std::uint32_t e) { return e >> 4; }
    static int linkWidth(std::uint32_t e) { return int(e & 15); }
};

// True when the lengths (0 = symbol cannot occur) form a complete prefix code.
inline bool isCompleteCode(const std::uint8_t* lengths, int n) {
    std::uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
        if (lengths[i] > kMaxCodeLength) return false;
        if (lengths[i]) sum += std::uint32_t(1) << (kMaxCodeLength - lengths[i]);
    }
    return sum == (std::uint32_t(1) << kMaxCodeLength);
}

namespace detail {

struct TableBuilder {
    std::vector<std::uint32_t>& tables;
    std::array<std::vector<int>, kMaxCodeLength + 1> lists;  // symbols by length, decreasing
    std::array<std::size_t, kMaxCodeLength + 1> next{};

    // Builds the table for depth c; returns false when no symbol is left.
    bool build(int c, std::uint32_t& offset, int& width) {
        int len = c + 1;
        while (len <= kMaxCodeLength && next[std::size_t(len)] == lists[std::size_t(len)].size()) ++len;
        if (len > kMaxCodeLength) return false;
        width = len - c;
        offset = std::uint32_t(tables.size());
        tables.resize(tables.size() + (std::size_t(1) << width));
        auto& list = lists[std::size_t(len)];
        auto& at = next[std::size_t(len)];
        // Fill from the last entry downwards: the shortest codes, and within
        // one length the larger symbols, take the highest indices.
        for (int idx = (1 << width) - 1; idx >= 0; --idx) {
            if (at < list.size()) {
                tables[offset + std::uint32_t(idx)] = PrefixCode::kLeaf | std::uint32_t(list[at++]);
            } else {
                std::uint32_t sub;
                int subWidth;
                if (!build(len, sub, subWidth)) return false;
                tables[offset + std::uint32_t(idx)] = sub << 4 | std::uint32_t(subWidth);
            }
        }
        return true;
    }
};

inline void assignCodes(PrefixCode& pc, std::uint32_t offset, int width, std::uint32_t prefix, int depth) {
    for (std::uint32_t idx = 0; idx < (std::uint32_t(1) << width); ++idx) {
        std::uint32_t e = pc.tables[offset + idx];
        std::uint32_t bits = prefix | idx << depth;
        if (PrefixCode::isLeaf(e)) {
            int s = PrefixCode::leafSymbol(e);
            pc.code[std::size_t(s)] = std::uint16_t(bits);
            pc.length[std::size_t(s)] = std::uint8_t(depth + width);
        } else {
            assignCodes(pc, PrefixCode::linkOffset(e), PrefixCode::linkWidth(e), bits, depth + width);
        }
    }
}

}  // namespace detail

// Builds the code of n symbols from their lengths. Returns false when the
// lengths do not form a complete prefix code (the tables would have holes or
// symbols left over).
inline bool buildPrefixCode(const std::uint8_t* lengths, int n, PrefixCode& pc) {
    pc.size = n;
    pc.tables.clear();
    pc.code.fill(0);
    pc.length.fill(0);
    pc.fast.fill(0);
    pc.fastMask = 0;
    if (n < 1 || n > kMaxAlphabetSize || !isCompleteCode(lengths, n)) return false;
    detail::TableBuilder b{pc.tables, {}, {}};
    for (int s = n - 1; s >= 0; --s)
        if (lengths[s]) b.lists[lengths[s]].push_back(s);
    std::uint32_t root;
    if (!b.build(0, root, pc.rootWidth)) return false;
    for (int l = 1; l <= kMaxCodeLength; ++l)
        if (b.next[std::size_t(l)] != b.lists[std::size_t(l)].size()) return false;
    detail::assignCodes(pc, 0, pc.rootWidth, 0, 0);
    const int longest = *std::max_element(lengths, lengths + n);
    pc.fastMask = (1u << std::min(longest, PrefixCode::kFastBits)) - 1;
    for (int s = 0; s < n; ++s) {
        int l = pc.length[std::size_t(s)];
        if (l == 0 || l > PrefixCode::kFastBits) continue;
        for (std::uint32_t x = 0; x < (std::uint32_t(1) << (PrefixCode::kFastBits - l)); ++x)
            pc.fast[pc.code[std::size_t(s)] | x << l] = std::uint16_t(l << 9 | s);
    }
    return true;
}

// The codes of the default lengths, built once.
inline const PrefixCode& defaultCode(int a) {
    static const std::array<PrefixCode, kAlphabetCount> kCodes = [] {
        std::array<PrefixCode, kAlphabetCount> c;
        for (int k = 0; k < kAlphabetCount; ++k)
            buildPrefixCode(defaultLengths(k), kAlphabetSize[std::size_t(k)], c[std::size_t(k)]);
        return c;
    }();
    return kCodes[std::size_t(a)];
}

// ---------------------------------------------------------------------------
// Literal contexts and rank tables

// The spare entries after the table let short moves work on whole
// registers (they are rewritten with the values they hold).
struct alignas(64) RankTable {
    std::int32_t count;
    RankEntry entry[256];
    RankEntry spare[16];
};

struct Thresholds {
    int t[6] = {20, 12, 8, 4, 2, 0};
};

// The selector for a rank table whose first n entries hold 7/8 of its count.
inline int selectorFor(int n, const Thresholds& th) {
    if (n >= th.t[0]) return 0;
    int sel = 1;
    while (sel < 5 && th.t[sel] > n) ++sel;
    return sel;
}

// The 256 literal contexts: a rank table and a selector each.
//
// The frequencies of a rank table stay in decreasing order (they never wrap:
// a top frequency of 224 is halved at the next multiple of 32, within 32
// increments). So the entries that a growing entry passes are exactly those
// between it and the first entry whose frequency is not above its new one;
// above[g] counts the entries whose frequency is above g, which is where the
// entry lands. The counts are kept modulo 256, a byte each (half the cache
// of whole ones): the steps that change them (one more, the halving's copy)
// keep them right modulo 256, and a count is read only for the new
// frequency f of an entry whose old one is f - 1, so at least that entry is
// not above f: the count read is below 256 and so exact.
struct LiteralContexts {
    std::vector<RankTable> table;
    std::vector<std::uint8_t> above;  // 256 per context, modulo 256
    std::array<std::uint8_t, 256> selector{};
    // The spread n last computed for each context (-1 before the first).
    std::array<std::int16_t, 256> spread{};
    Thresholds thresholds;
    std::int32_t countLimit = 256;
    // Where each byte stands in each table (kept only by the encoder).
    std::vector<std::uint8_t> position;

    void init(bool fast, const Thresholds& th, bool trackPositions = false) {
        thresholds = th;
        countLimit = fast ? 4096 : 256;
        RankTable first{};
        for (int i = 0; i < 256; ++i) first.entry[i] = {0, std::uint8_t(i)};
        if (fast) {
            static constexpr std::uint8_t kStart[15] = {4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1};
            first.count = 30;
            for (int i = 0; i < 15; ++i) first.entry[i].freq = kStart[i];
        }
        table.assign(256, first);
        above.assign(256 * 256, 0);
        countAbove(0);
        for (unsigned h = 1; h < 256; ++h) std::memcpy(&above[h * 256], &above[0], 256);
        selector.fill(0);
        spread.fill(-1);
        position.clear();
        if (trackPositions) {
            position.resize(256 * 256);
            for (std::size_t k = 0; k < position.size(); ++k) position[k] = std::uint8_t(k);
        }
    }

    [[gnu::noinline]] void countAbove(unsigned h) {
        std::uint8_t* a = &above[h * 256];
        const RankEntry* e = table[h].entry;
        const int top = e[0].freq;
        std::fill(a + top, a + 256, std::uint8_t(0));
        int n = 0;
        for (int g = top - 1; g >= 0; --g) {
            while (n < 256 && e[n].freq > g) ++n;
            a[g] = std::uint8_t(n);
        }
    }

    // After a literal from entry i of context h: its frequency grows by one
    // and it moves up past every entry above it whose frequency is not above
    // the new one. True when the table was rescaled (its selector may have
    // changed).
    template <bool kTrack = false>
    [[gnu::always_inline]] inline bool update(unsigned h, int i) {
        if (grow<kTrack>(table[h], &above[h * 256], h, i)) [[unlikely]] {
            rescale(h);
            return true;
        }
        return false;
    }

    // The move of update on context h's table t and counts a (a decoding loop
    // keeps their addresses in registers, where the members would be read
    // again after every byte it writes). True when the table is due for a
    // rescale.
    template <bool kTrack = false>
    [[gnu::always_inline]] inline bool grow(RankTable& t, std::uint8_t* a, unsigned h, int i) {
        RankEntry* e = t.entry;
        const int old = e[i].freq;
        TQV_ASSERT(old < 255);
        if (old == 255) {
            // Cannot happen (see above); keeps the counts right regardless.
            e[i].freq = 0;
            countAbove(h);
        } else {
            const int f = old + 1;
            const int j = a[f];
            const RankEntry moved{std::uint8_t(f), e[i].byte};
            // j <= i: the entries above i with frequencies above f stay.
            kernels::moveUp(e, j, i);
            if constexpr (kTrack) {
                for (int k = j + 1; k <= i; ++k) position[h * 256 + e[k].byte] = std::uint8_t(k);
            }
            e[j] = moved;
            if constexpr (kTrack) position[h * 256 + moved.byte] = std::uint8_t(j);
            ++a[old];
        }
        t.count += 1;
        return t.count % 32 == 0 && e[0].freq >= 8;
    }

    [[gnu::noinline]] void rescale(unsigned h) {
        RankTable& t = table[h];
        RankEntry* e = t.entry;
        const int n = kernels::spreadOf(e, (7 * t.count) >> 3);
        spread[h] = std::int16_t(n);
        selector[h] = std::uint8_t(selectorFor(n, thresholds));
        if (e[0].freq >= 224 || t.count >= countLimit) {
            t.count = kernels::halve(e);
            kernels::halveAbove(&above[h * 256]);
        }
    }
};

// Neighbourhood of the byte at q for the full fast context: a weighted mean
// of 18 neighbours (weights summing to 32), the byte at q - 1 being w.
template <bool kNarrow>
inline unsigned fullActivity(const std::uint8_t* q, std::ptrdiff_t s) {
    auto o = [q](std::ptrdiff_t d) -> unsigned {
        if constexpr (kNarrow) {
            if (d >= 0) return 0;
        }
        return q[d];
    };
    const unsigned sum = 4 * (o(-s) + o(-1)) + 3 * (o(-s - 1) + o(-s + 1)) +
                         2 * (o(-2) + o(-2 * s) + o(-2 * s + 1) + o(-s + 2)) + o(-3) + o(-4) + o(-s - 3) +
                         o(-s - 2) + o(-s + 3) + o(-s + 4) + o(-2 * s - 2) + o(-2 * s - 1) + o(-2 * s + 2) +
                         o(-2 * s + 3);
    return sum >> 5;
}

// Literal context of the byte at position p. Bytes at or after p read as
// zero (they only occur for strides below 5: kNarrow).
template <bool kFast, bool kMode1, bool kNarrow>
inline unsigned literalContext(const std::uint8_t* out, std::size_t p, std::size_t stride,
                               const std::uint8_t* classMap) {
    const std::uint8_t* q = out + p;
    const std::ptrdiff_t s = std::ptrdiff_t(stride);
    auto o = [q](std::ptrdiff_t d) -> unsigned {
        if constexpr (kNarrow) {
            if (d >= 0) return 0;
        }
        return q[d];
    };
    const unsigned w = q[-1];
    if constexpr (!kFast) {
        (void)s;
        (void)classMap;
        return w;
    } else {
        if (p <= stride) return 3 * (w & 1) | classMap[w];
        const unsigned n = o(-s), nw = o(-s - 1), ne = o(-s + 1);
        unsigned h;
        if (p > 2 * stride + 1) {
            h = 2 * (w & 1) | classMap[fullActivity<kNarrow>(q, s)] | (n & 1);
        } else {
            h = 2 * (w & 1) | classMap[(w + nw + ne + n) >> 2] | (n & 1);
        }
        if constexpr (kMode1) {
            h |= (ne & 1) << 2 | (nw & 1) << 3;
            if (h < classMap[w] || h < classMap[ne] || h < classMap[nw]) h |= 0x80;
        }
        return h;
    }
}

// Number of class-map boundaries in the stream.
inline int classBoundaryCount(int mode, std::size_t size) {
    return 7 + 2 * (mode == 2) - 2 * (size < 131072);
}

// Fills the class map from its boundaries (entries K..e get 16 f).
inline void buildClassMap(const int* bounds, int count, std::uint8_t* classMap) {
    int k = 0;
    for (int f = 0; f < count; ++f) {
        int e = bounds[f];
        if (e >= k) {
            for (; k <= e; ++k) classMap[k] = std::uint8_t(16 * f);
        }
    }
    for (; k < 256; ++k) classMap[k] = std::uint8_t(16 * count);
}

// ---------------------------------------------------------------------------
// Distance table and match levels

inline std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
    return std::int32_t(std::uint32_t(a) + std::uint32_t(b));
}

struct DistanceTable {
    static constexpr int kEntries = 64;
    std::int32_t dist[kEntries + 1];
    std::int32_t count[kEntries + 1];  // count[64] is the sentinel, always 0

    void build(std::uint64_t stride) {
        std::int64_t raw[kEntries];
        int n = 0;
        for (int j = 1; n < kEntries; ++j) {
            for (int k = j; k >= 0 && n < kEntries; --k) {
                raw[n++] = std::int64_t(k) * std::int64_t(stride) + (j - k);
                if (k > 0 && k < j && n < kEntries) raw[n++] = std::int64_t(k) * std::int64_t(stride) - (j - k);
            }
        }
        // Valid and distinct: a bad or repeated distance becomes the
        // smallest one above the running value that is not yet taken.
        std::vector<bool> taken(kMaxDistance + 1 + kEntries, false);
        std::int64_t l = 0;
        for (int i = 0; i < kEntries; ++i) {
            std::int64_t d = raw[i];
            if (d < 1 || d > kMaxDistance || taken[std::size_t(d)]) {
                d = l + 1;
                while (taken[std::size_t(d)]) ++d;
                l = d;
            }
            taken[std::size_t(d)] = true;
            dist[i] = std::int32_t(d);
            count[i] = 0;
        }
        dist[kEntries] = 0;
        count[kEntries] = 0;
    }

    // A match of len bytes at entry idx.
    void use(int idx, int len) {
        count[idx] = wrapAdd(count[idx], len);
        if (idx > 0 && count[idx] > count[idx - 1]) {
            const std::int32_t d = dist[idx], c = count[idx];
            int j = idx;
            while (j > 0 && count[j - 1] < c) {
                dist[j] = dist[j - 1];
                count[j] = count[j - 1];
                --j;
            }
            dist[j] = d;
            count[j] = c;
            if (std::int64_t(count[7]) - std::int64_t(count[8]) > 20) {
                for (int k = 0; k < kEntries && count[k] != 0; ++k) count[k] >>= 1;
            }
        }
    }
};

// The level stack holds the levels above the current one, smallest on top;
// a sequence that ends above level 1 pushes its level so that the next one
// climbs back with a single long match. Its values stay distinct and above
// the current level, so four slots always suffice.
struct LevelStack {
    std::uint8_t slot[4] = {5, 4, 3, 2};
    int top = 4;  // number of values held

    int pop() { return top > 0 ? slot[--top] : 5; }
    void push(int s) {
        if (top < 4) slot[top++] = std::uint8_t(s);
    }
};

// Match level S, decode level D and index prefix M of a match sequence.
struct SequenceState {
    int level = 1;
    int decodeLevel = 1;
    int prefix = 0;

    // After a match of len bytes.
    void matched(int len, LevelStack& stack) {
        if (len >= kLevelThreshold[level] && level < 5) level = stack.pop();
    }
    // Continuation symbol c >= 2: another match, at the same level or below.
    void next(int c, LevelStack& stack) {
        if (c - 1 == level) {
            decodeLevel = level;
            prefix = 0;
        } else {
            stack.push(level);
            decodeLevel = c;
            prefix = 0x80 >> c;
        }
        level = c - 1;
    }
    // Continuation symbol 0.
    void end(LevelStack& stack) {
        if (level != 1) stack.push(level);
    }
};

}  // namespace tqv::match
