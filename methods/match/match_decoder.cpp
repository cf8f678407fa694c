// Decoder of the match method: a stream of literals (ranks in per-context
// rank tables), match sequences (copies at distances from a self-ordering
// table of two-dimensional offsets) and, in channel mode 2, zero runs, every
// symbol coded with a static prefix code.
#include <cstring>
#include <memory>

#include "methods/match/match_codec.h"
#include "methods/match/match_model.h"
#include "methods/match/match_stream_reader.h"

namespace tqv {
namespace match {
namespace {

struct MatchState {
    DistanceTable distances;
    LevelStack levels;
    LiteralContexts contexts;
    std::array<std::uint8_t, 256> classMap{};
    std::array<PrefixCode, kAlphabetCount> built;         // from transmitted lengths
    std::array<const PrefixCode*, kAlphabetCount> codes{};  // the codes in use
    std::uint32_t longCopies = 0;
};

// Copies len bytes from d bytes back, one at a time in increasing order (so
// short distances repeat bytes). `room` (at least len) is how many bytes may
// be written at dst: with 15 to spare, whole 16- or 8-byte pieces are moved,
// each reading only bytes before it, and the bytes past len that the last
// piece writes are decoded again later.
inline void copyMatch(std::uint8_t* dst, std::size_t d, std::size_t len, std::size_t room) {
    if (room - len >= 15 && d >= 8) {
        if (d >= 16) {
            for (std::size_t k = 0; k < len; k += 16) std::memcpy(dst + k, dst + k - d, 16);
        } else {
            for (std::size_t k = 0; k < len; k += 8) std::memcpy(dst + k, dst + k - d, 8);
        }
        return;
    }
    if (d >= len) {
        std::memcpy(dst, dst - d, len);
    } else if (d == 1) {
        std::memset(dst, dst[-1], len);
    } else {
        const std::uint8_t* src = dst - d;
        for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
    }
}

// The long copy moves three 4-byte groups, each read whole before it is
// written; for distances below 4 a group reaches bytes not yet decoded,
// which read as zero.
inline void copyLong(std::uint8_t* dst, std::size_t d) {
    for (int g = 0; g < 3; ++g, dst += 4) {
        std::uint8_t group[4];
        for (std::size_t i = 0; i < 4; ++i) group[i] = i < d ? dst[std::ptrdiff_t(i) - std::ptrdiff_t(d)] : 0;
        std::memcpy(dst, group, 4);
    }
}

// A match sequence, from its first match symbol to the continuation symbol
// that ends it; returns the position after it. Kept out of the literal loop,
// so that the loop's values stay in registers.
template <int kMode>
[[gnu::noinline]] std::size_t decodeSequence(LocalBits& b, MatchState& st, std::uint8_t* out, std::size_t p,
                                             std::size_t size) {
    constexpr std::size_t kUnit = kMode == 0 ? 3 : 4;
    SequenceState seq;
    for (;;) {
        const int dl = seq.decodeLevel;
        const int sym = decodeSymbol(b, *st.codes[std::size_t(kMatchAlphabet + dl)]);
        const int idx = seq.prefix | (sym >> dl);
        const int len = kLengthTable[std::size_t(sym & ((1 << dl) - 1))];
        const std::size_t d = std::size_t(st.distances.dist[idx]);
        if (d > p || std::size_t(len) > size - p) throwReadError("match outside the area");
        copyMatch(out + p, d, std::size_t(len), size - p);
        p += std::size_t(len);
        seq.matched(len, st.levels);
        st.distances.use(idx, len);
        int c;
        for (;;) {
            c = decodeSymbol(b, *st.codes[std::size_t(kContinueAlphabet + seq.level - 1)]);
            if (c != 1) break;
            const int a = decodeSymbol(b, *st.codes[kCopyAlphabet]);
            if (a < kShortCopyEntries) {
                const std::size_t sd = std::size_t(st.distances.dist[a]);
                if (sd > p || kUnit > size - p) throwReadError("short copy outside the area");
                copyMatch(out + p, sd, kUnit, size - p);
                p += kUnit;
            } else {
                const std::size_t ld = std::size_t(a - kShortCopyEntries) * 2048 + b.bits(11);
                st.distances.dist[63 - (st.longCopies & 3)] = std::int32_t(ld);
                ++st.longCopies;
                if (ld == 0 || ld > p || kLongCopyBytes > size - p) throwReadError("long copy outside the area");
                copyLong(out + p, ld);
                p += kLongCopyBytes;
            }
        }
        if (c == 0) {
            seq.end(st.levels);
            return p;
        }
        seq.next(c, st.levels);
    }
}

// The literals from position p up to the next symbol 0 (the end, a match
// sequence or a zero run); returns the position after them. A function of
// its own without calls on its way, so that its values stay in registers:
// the locals, since every byte it writes could, as far as the compiler
// knows, change any value it would read through a pointer. `last` is
// out[p - 1] on the way in and out. It starts a cache line, so that where
// its loop's branches fall does not move with the code placed before it
// (which changed its speed by several per cent).
template <bool kFast, bool kMode1, bool kNarrow>
[[gnu::noinline, gnu::aligned(64)]] std::size_t decodeLiterals(LocalBits& bits, const PrefixCode** codeOf, MatchState& st,
                                             std::uint8_t* const out, std::size_t p, const std::size_t size,
                                             const std::size_t stride, unsigned& lastByte) {
    LocalBits b = bits;
    LiteralContexts& lc = st.contexts;
    RankTable* const tables = lc.table.data();
    std::uint8_t* const above = lc.above.data();
    const std::uint8_t* const classMap = st.classMap.data();
    unsigned last = lastByte;
    for (;;) {
        unsigned h;
        if constexpr (kFast) h = literalContext<kFast, kMode1, kNarrow>(out, p, stride, classMap);
        else h = last;
        const int rank = decodeSymbol<true>(b, *codeOf[h]);
        if (rank == 0) break;
        if (p >= size) throwReadError("literal past the end of the area");
        RankTable& t = tables[h];
        last = t.entry[rank - 1].byte;
        out[p++] = std::uint8_t(last);
        if (lc.grow(t, above + h * 256, h, rank - 1)) [[unlikely]] {
            lc.rescale(h);
            codeOf[h] = st.codes[std::size_t(kLiteralAlphabet + lc.selector[h])];
            last = out[p - 1];  // read again rather than kept over the call
        }
    }
    bits = b;
    lastByte = last;
    return p;
}

template <bool kFast, int kMode, bool kNarrow>
void decodeSymbols(LocalBits& b, MatchState& st, std::uint8_t* const out, const std::size_t size,
                   const std::size_t stride) {
    // The literal code of each context, kept with its selector.
    const PrefixCode* codeOf[256];
    for (unsigned k = 0; k < 256; ++k) codeOf[k] = st.codes[std::size_t(kLiteralAlphabet + st.contexts.selector[k])];
    std::size_t p = 1;
    unsigned last = out[0];
    for (;;) {
        p = decodeLiterals<kFast, kMode == 1, kNarrow>(b, codeOf, st, out, p, size, stride, last);
        if (p >= size) break;
        if constexpr (kMode == 2) {
            const int z = decodeSymbol(b, *st.codes[kZeroRunAlphabet]);
            const int extra = zeroRunExtraBits(z);
            const std::size_t len = std::size_t(zeroRunBase(z)) + (extra ? b.bits(extra) : 0);
            if (len > size - p) throwReadError("zero run past the end of the area");
            std::memset(out + p, 0, len);
            p += len;
            last = 0;
        } else {
            p = decodeSequence<kMode>(b, st, out, p, size);
            last = out[p - 1];
        }
    }
}

template <bool kFast, int kMode>
void dispatchNarrow(LocalBits& b, MatchState& st, std::uint8_t* out, std::size_t size, std::size_t stride) {
    if (kFast && stride < 5) decodeSymbols<kFast, kMode, true>(b, st, out, size, stride);
    else decodeSymbols<kFast, kMode, false>(b, st, out, size, stride);
}

template <bool kFast>
void dispatchMode(int mode, LocalBits& b, MatchState& st, std::uint8_t* out, std::size_t size,
                  std::size_t stride) {
    switch (mode) {
        case 0: dispatchNarrow<kFast, 0>(b, st, out, size, stride); break;
        case 1: dispatchNarrow<kFast, 1>(b, st, out, size, stride); break;
        case 2: dispatchNarrow<kFast, 2>(b, st, out, size, stride); break;
        default: dispatchNarrow<kFast, 3>(b, st, out, size, stride); break;
    }
}

}  // namespace
}  // namespace match

void decodeMatchStream(DecodeContext& ctx, std::uint32_t stride, std::size_t size, std::uint8_t* area) {
    using namespace match;
    const int mode = ctx.params.channelMode & 3;
    const bool fast = ctx.params.fastFlag;
    TQV_ASSERT(size == 0 || stride > 0);  // an area with bytes has rows
    checkMemory(sizeof(MatchState), ctx.memoryCap, "match decoder state");
    auto st = std::make_unique<MatchState>();
    st->distances.build(stride);
    LocalBits b(ctx.reader);

    if (fast) {
        int bounds[9];
        const int count = classBoundaryCount(mode, size);
        for (int f = 0; f < count; ++f) bounds[f] = int(b.bits(8));
        buildClassMap(bounds, count, st->classMap.data());
    }
    Thresholds th;
    const std::uint32_t t = b.bits(30);
    for (int k = 0; k < 5; ++k) th.t[k] = int((t >> (6 * k)) & 63);
    th.t[5] = 0;
    st->contexts.init(fast, th);
    readPrefixCodes(b, mode, st->built, st->codes);

    const std::uint8_t firstByte = std::uint8_t(b.bits(8));
    if (size == 0) {
        // An empty area stores no first byte; its stream is the end symbol.
        if (decodeSymbol(b, *st->codes[kLiteralAlphabet]) != 0) throwReadError("literal past the end of the area");
    } else {
        area[0] = firstByte;
        if (fast) dispatchMode<true>(mode, b, *st, area, size, stride);
        else dispatchMode<false>(mode, b, *st, area, size, stride);
    }
    b.storeBack(ctx.reader);
}

}  // namespace tqv
