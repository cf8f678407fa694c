// Reading the match method's stream: the bit reader's rule on locals, the
// prefix-code walk and the transmitted code lengths.
#pragma once

#include <array>
#include <bit>
#include <cstring>

#include "common/tqv_error.h"
#include "methods/match/match_model.h"
#include "entropy/bit_reader.h"

namespace tqv::match {

// The bit reader's fields read from a bit position held in a local. The
// reader's rule fetches a 32-bit word exactly when a field needs bits beyond
// those held, so which bits a field gets, and where the reader's cursor ends
// (the first word boundary at or after the last bit consumed, counted from
// the cursor at the start), depend only on how many bits were consumed.
// Reading through a 64-bit window at the bit position gives the same fields;
// the reader is brought to the same state once at the end.
struct LocalBits {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t start;  // the reader's cursor at the start
    std::uint64_t pos;  // bit position of the next bit, from the payload start

    explicit LocalBits(const BitReader& r)
        : data(r.data()), size(r.size()), start(r.cursor()),
          pos(8 * std::uint64_t(r.cursor()) - std::uint64_t(r.bitsHeld())) {}

    // At least 57 bits from pos, the next one lowest; zeros past the end.
    std::uint64_t window() const {
        const std::uint64_t at = pos >> 3;
        if (at + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, data + at, 8);
            if constexpr (std::endian::native == std::endian::big) w = byteswap64(w);
            return w >> (pos & 7);
        }
        return windowNearEnd(data, size, pos);
    }

    // readBits (n), 1 <= n <= 30.
    std::uint32_t bits(int n) {
        const std::uint32_t v = std::uint32_t(window()) & ((std::uint32_t(1) << n) - 1);
        pos += std::uint64_t(n);
        return v;
    }
    // The next 32 bits without consuming any.
    std::uint32_t peek() const { return std::uint32_t(window()); }
    void consume(int n) { pos += std::uint64_t(n); }

    // Where the reader's cursor stands after the bits consumed.
    std::size_t logicalCursor() const {
        const std::uint64_t startBits = 8 * std::uint64_t(start);
        const std::uint64_t words = pos > startBits ? (pos - startBits + 31) / 32 : 0;
        return std::size_t(start + 4 * words);
    }

    void storeBack(BitReader& r) const {
        const std::size_t cursor = logicalCursor();
        // The reader takes the same words (and notes a fetch past the end).
        for (std::size_t c = r.cursor(); c < cursor; c += 4) r.fetchWord();
        const int held = int(8 * std::uint64_t(cursor) - pos);
        std::uint32_t buffer = 0;
        if (held > 0) {
            std::uint32_t w = 0;
            for (std::size_t i = 0; i < 4; ++i)
                if (cursor - 4 + i < size) w |= std::uint32_t(data[cursor - 4 + i]) << (8 * i);
            buffer = w >> (32 - held);
        }
        r.setBits(buffer, held);
    }

private:
    static std::uint64_t byteswap64(std::uint64_t v) {
        std::uint64_t o = 0;
        for (int i = 0; i < 8; ++i) o |= ((v >> (8 * i)) & 0xFF) << (8 * (7 - i));
        return o;
    }

    // Out of line and on values, so that the reader's fields can stay in
    // registers.
    [[gnu::noinline]] static std::uint64_t windowNearEnd(const std::uint8_t* data, std::size_t size,
                                                         std::uint64_t pos) {
        const std::uint64_t at = pos >> 3;
        // A stream that has consumed a whole word past the end of its payload
        // cannot be valid (the payload must end where the stream ends): stop
        // here instead of decoding the rest of the area from zero bits.
        if (at > std::uint64_t(size) + 4) throwReadError("stream runs past the end of the payload");
        std::uint64_t w = 0;
        for (std::uint64_t i = 0; i < 8; ++i)
            if (at + i < size) w |= std::uint64_t(data[at + i]) << (8 * i);
        return w >> (pos & 7);
    }
};

// The table walk for a code longer than kFastBits, on the next 32 bits v:
// its length << 16 | its symbol. Out of line: it is rare, and the loops that
// decode symbols keep their values in registers.
[[gnu::noinline]] inline std::uint32_t decodeLongCode(const PrefixCode& pc, std::uint32_t v) {
    std::uint32_t offset = 0;
    int width = pc.rootWidth;
    int used = 0;
    for (int level = 0; level < kMaxCodeLength; ++level) {
        const std::uint32_t t = pc.tables[offset + ((v >> used) & ((1u << width) - 1))];
        used += width;
        if (PrefixCode::isLeaf(t)) return std::uint32_t(used) << 16 | std::uint32_t(PrefixCode::leafSymbol(t));
        offset = PrefixCode::linkOffset(t);
        width = PrefixCode::linkWidth(t);
    }
    throwReadError("prefix code too long");  // cannot happen for a complete code
}

// decodePrefix: one lookup for codes up to kFastBits, else the table walk.
// kAllFastBits looks up all kFastBits bits, without waiting for the code's
// mask: for a loop whose code is the last step of a chain of loads.
template <bool kAllFastBits = false>
inline int decodeSymbol(LocalBits& b, const PrefixCode& pc) {
    const std::uint32_t v = b.peek();
    const std::uint32_t mask = kAllFastBits ? (1u << PrefixCode::kFastBits) - 1 : pc.fastMask;
    const std::uint32_t e = pc.fast[v & mask];  // widened: the length is shifted out in one step
    if (e) [[likely]] {
        b.consume(int(e >> 9));
        return int(e & 511);
    }
    const std::uint32_t r = decodeLongCode(pc, v);
    b.consume(int(r >> 16));
    return int(r & 0xFFFF);
}

// The codes of the alphabets the mode takes: the built-in ones, or codes
// built into `built` from transmitted lengths.
inline void readPrefixCodes(LocalBits& b, int mode, std::array<PrefixCode, kAlphabetCount>& built,
                            std::array<const PrefixCode*, kAlphabetCount>& codes) {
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
        if (!((mask >> (a - first)) & 1)) {
            codes[std::size_t(a)] = &defaultCode(a);
            continue;
        }
        const int n = kAlphabetSize[std::size_t(a)];
        const std::uint8_t* def = defaultLengths(a);
        std::uint8_t lengths[kMaxAlphabetSize];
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
        if (!buildPrefixCode(lengths, n, built[std::size_t(a)]))
            throwReadError("code lengths do not form a complete code");
        codes[std::size_t(a)] = &built[std::size_t(a)];
    }
}

}  // namespace tqv::match
