// The SSE2 forms of the mode-1 kernels (included by mode1_kernels.h, which
// documents what each one does).
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace tqv::mode1::sse2 {

// Eight columns at a time while the widest reach (6 entries right) stays
// inside the right margin, the rest by the portable form.
template <int kOthers>
void gatherAbove(const Entry* const* rows, std::int32_t* above, int width) {
    const Entry *const r0 = rows[0], *const r1 = rows[1], *const r2 = rows[2], *const r3 = rows[3], *const r4 = rows[4];
    auto mag = [](const Entry* e) { return _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)), 8); };
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i m1 = mag(r1 + x), m2 = mag(r2 + x), m4 = mag(r4 + x);
        const __m128i m1n = mag(r1 + x + 1), m1nn = mag(r1 + x + 2), m2nn = mag(r2 + x + 2);
        // 4 m1 + 3 (m1n + m2) + 2 (m1nn + m2nn) + m1 at x - 1
        __m128i a = _mm_add_epi16(_mm_slli_epi16(m1, 2), mag(r1 + x - 1));
        const __m128i three = _mm_add_epi16(m1n, m2);
        a = _mm_add_epi16(a, _mm_add_epi16(three, _mm_add_epi16(three, three)));
        const __m128i two = _mm_add_epi16(m1nn, m2nn);
        a = _mm_add_epi16(a, _mm_add_epi16(two, two));
        if constexpr (kOthers < 2) a = _mm_add_epi16(a, mag(r1 + x + 3));
        const __m128i m2b = mag(r2 + x - 2), m4b = mag(r4 + x - 2);
        if constexpr (kOthers == 0) {
            a = _mm_add_epi16(a, _mm_add_epi16(m2b, _mm_add_epi16(m4, mag(r4 + x + 2))));
            const __m128i any = _mm_or_si128(_mm_or_si128(m1, m2), _mm_or_si128(_mm_or_si128(mag(r3 + x), m4), mag(r0 + x)));
            a = _mm_or_si128(a, _mm_and_si128(_mm_cmpeq_epi16(any, _mm_setzero_si128()), _mm_set1_epi16(short(0x8000))));
        }
        const __m128i quiet = _mm_sub_epi16(_mm_add_epi16(mag(r2 + x + 6), mag(r4 + x + 6)), _mm_add_epi16(m2b, m4b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(above + x), _mm_unpacklo_epi16(a, quiet));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(above + x + 4), _mm_unpackhi_epi16(a, quiet));
    }
    portable::gatherAbove<kOthers>(rows, above, width, x);
}

// A model in its fresh form held in a register: lane 0 the head, lane 1 + k
// the count of symbol k.
inline __m128i freshCells() {
    return _mm_set_epi16(short(kFreshFreq[6]), short(kFreshFreq[5]), short(kFreshFreq[4]), short(kFreshFreq[3]),
                         short(kFreshFreq[2]), short(kFreshFreq[1]), short(kFreshFreq[0]), short(kFreshHead));
}

// codeSymbol on the model in a register: the symbol found from the running
// sums of the counts all at once instead of by a search, the same interval
// and the same update.
template <class Coder>
[[gnu::always_inline]] inline CodedSymbol codeStored(Coder& coder, SevenSymbolModel& stored, int symbol) {
    __m128i m = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&stored)), freshCells());
    alignas(16) std::uint16_t cells[8];
    alignas(16) std::uint16_t below[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(cells), m);
    const std::uint32_t t = cells[0] & 0x7FFF;
    // Lane k: the counts of the symbols below k, saturated at 65535, so
    // lane k is at most v exactly when the true sum is.
    __m128i p = _mm_and_si128(m, _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
    p = _mm_adds_epu16(p, _mm_slli_si128(p, 2));
    p = _mm_adds_epu16(p, _mm_slli_si128(p, 4));
    p = _mm_adds_epu16(p, _mm_slli_si128(p, 8));
    _mm_store_si128(reinterpret_cast<__m128i*>(below), p);
    int s;
    if constexpr (Coder::kDecoding) {
        (void)symbol;
        const std::uint32_t v = coder.target(t);
        // The symbols k = 0..5 whose interval ends at or below v are passed
        // over; the ends only grow, so their count is the symbol.
        s = (below[1] <= v) + (below[2] <= v) + (below[3] <= v) + (below[4] <= v) + (below[5] <= v) + (below[6] <= v);
    } else {
        s = symbol;
        if (cells[1 + s] == 0 || std::uint32_t(below[s]) + cells[1 + s] > t) refuseUncodable();
    }
    coder.update(below[s], cells[1 + s], t);
    if (t > 8192) {
        SevenSymbolModel r;
        std::memcpy(&r, cells, sizeof r);
        rescaleSymbols(r);
        m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&r));
    }
    m = _mm_add_epi16(m, _mm_slli_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&detail::kUnit[s])), 5));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&stored), _mm_sub_epi16(m, freshCells()));
    _mm_store_si128(reinterpret_cast<__m128i*>(cells), m);
    return {s, cells[0], cells[1], cells[1 + s]};
}

}  // namespace tqv::mode1::sse2
