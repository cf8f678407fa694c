// Reading the match method's stream: the bit reader's rule on locals, the
// prefix-code walk and the transmitted code lengths.
#pragma once

#include <array>
#include <cstring>

#include "common/tqv_error.h"
#include "decoders/match/match_model.h"
#include "entropy/bit_reader.h"

namespace tqv::match {

// The bit reader's rule applied on locals: buffer and held stay in
// registers, words are fetched at a local cursor, and the reader is brought
// up to date once at the end.
struct LocalBits {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t start;
    std::size_t cursor;
    std::uint32_t buffer;
    int held;

    explicit LocalBits(const BitReader& r)
        : data(r.data()), size(r.size()), start(r.cursor()), cursor(r.cursor()), buffer(r.bitBuffer()),
          held(r.bitsHeld()) {}

    std::uint32_t wordAt(std::size_t c) const {
        if (c + 4 <= size) {
            const std::uint8_t* q = data + c;
            return std::uint32_t(q[0]) | std::uint32_t(q[1]) << 8 | std::uint32_t(q[2]) << 16 |
                   std::uint32_t(q[3]) << 24;
        }
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < 4; ++i)
            if (c + i < size) w |= std::uint32_t(data[c + i]) << (8 * i);
        return w;
    }

    // readBits (n), 1 <= n <= 30.
    std::uint32_t bits(int n) {
        const std::uint32_t mask = (std::uint32_t(1) << n) - 1;
        if (held >= n) {
            std::uint32_t v = buffer & mask;
            buffer >>= n;
            held -= n;
            return v;
        }
        const std::uint32_t w = wordAt(cursor);
        cursor += 4;
        std::uint32_t v = (buffer | w << held) & mask;
        buffer = w >> (n - held);
        held = held - n + 32;
        return v;
    }

    // At least 16 valid bits, the next one lowest, without consuming any.
    std::uint32_t peek() const { return held >= 16 ? buffer : buffer | wordAt(cursor) << held; }

    // Consumes n bits (1..15) exactly as readBits (n) would.
    void consume(int n) {
        if (held >= n) {
            buffer >>= n;
            held -= n;
            return;
        }
        const std::uint32_t w = wordAt(cursor);
        cursor += 4;
        buffer = w >> (n - held);
        held = held - n + 32;
    }

    void storeBack(BitReader& r) const {
        // The reader takes the same words (and notes a fetch past the end).
        for (std::size_t c = start; c < cursor; c += 4) r.fetchWord();
        r.setBits(buffer, held);
    }
};

// decodePrefix: one lookup for codes up to kFastBits, else the table walk.
inline int decodeSymbol(LocalBits& b, const PrefixCode& pc) {
    const std::uint32_t v = b.peek();
    const std::uint16_t e = pc.fast[v & ((1u << PrefixCode::kFastBits) - 1)];
    if (e) {
        b.consume(e >> 9);
        return e & 511;
    }
    std::uint32_t offset = 0;
    int width = pc.rootWidth;
    int used = 0;
    for (int level = 0; level < kMaxCodeLength; ++level) {
        const std::uint32_t t = pc.tables[offset + ((v >> used) & ((1u << width) - 1))];
        used += width;
        if (PrefixCode::isLeaf(t)) {
            b.consume(used);
            return PrefixCode::leafSymbol(t);
        }
        offset = PrefixCode::linkOffset(t);
        width = PrefixCode::linkWidth(t);
    }
    throwReadError("prefix code too long");  // cannot happen for a complete code
}

inline void readPrefixCodes(LocalBits& b, int mode, std::array<PrefixCode, kAlphabetCount>& codes) {
    std::uint32_t mask = b.bits(18);
    PrefixCode cl;
    bool clValid = false;
    if (mask != 0) {
        std::uint8_t lengths[kCodeLengthAlphabetSize];
        for (auto& l : lengths) l = std::uint8_t(b.bits(4));
        clValid = buildPrefixCode(lengths, kCodeLengthAlphabetSize, cl);
    }
    const int first = mode == 2 ? kZeroRunAlphabet : 0;
    mask >>= first;
    int delta = 0;  // carries over from one alphabet to the next
    for (int a = first; a < kAlphabetCount; ++a) {
        const int n = kAlphabetSize[std::size_t(a)];
        const std::uint8_t* def = defaultLengths(a);
        std::uint8_t lengths[kMaxAlphabetSize];
        std::memcpy(lengths, def, std::size_t(n));
        if ((mask >> (a - first)) & 1) {
            if (!clValid) throwReadError("code-length code is not a complete code");
            int j = 0;
            while (j < n) {
                const int t = decodeSymbol(b, cl);
                int count = 1;
                if (t < 16) {
                    delta = t;
                } else {
                    const LengthRun& run = kLengthRuns[t - 16];
                    count = run.base + (run.extraBits ? int(b.bits(run.extraBits)) : 0);
                }
                if (count > n - j) throwReadError("code-length run past the end of the alphabet");
                for (int k = 0; k < count; ++k, ++j) lengths[j] = std::uint8_t((def[j] - delta) & 15);
            }
        }
        if (!buildPrefixCode(lengths, n, codes[std::size_t(a)]))
            throwReadError("code lengths do not form a complete code");
    }
}

}  // namespace tqv::match
