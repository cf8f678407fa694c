// The SSE2 forms of the match method's rank-table kernels (included by
// match_kernels.h, which documents what each one does).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace tqv::match::sse2 {

// Longer moves in pieces of eight from the top down; the lowest piece,
// which the last of them may overlap, is read first. Out of line: they are
// rare, and the literal loop keeps its values in registers.
[[gnu::noinline]] inline void moveUpLong(RankEntry* e, int j, int i) {
    const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + j));
    for (int k = i - 8; k > j; k -= 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(e + k + 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e + j + 1), bottom);
}

inline void moveUp(RankEntry* e, int j, int i) {
    // Most moves are short: sixteen entries are blended in two registers,
    // without a branch on the length (the spare entries take the part past
    // the table's end).
    if (i - j <= 16) [[likely]] {
        auto at = [e](int k) { return reinterpret_cast<__m128i*>(e + k); };
        const __m128i v0 = _mm_loadu_si128(at(j)), v1 = _mm_loadu_si128(at(j + 8));
        const __m128i w0 = _mm_loadu_si128(at(j + 1)), w1 = _mm_loadu_si128(at(j + 9));
        const __m128i n = _mm_set1_epi16(short(i - j));
        const __m128i m0 = _mm_cmplt_epi16(_mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0), n);
        const __m128i m1 = _mm_cmplt_epi16(_mm_set_epi16(15, 14, 13, 12, 11, 10, 9, 8), n);
        _mm_storeu_si128(at(j + 1), _mm_or_si128(_mm_and_si128(m0, v0), _mm_andnot_si128(m0, w0)));
        _mm_storeu_si128(at(j + 9), _mm_or_si128(_mm_and_si128(m1, v1), _mm_andnot_si128(m1, w1)));
        return;
    }
    moveUpLong(e, j, i);
}

// Eight entries at a time, up to the first eight without a frequency (the
// frequencies decrease, so all after them are zero too and stay so).
inline std::int32_t halve(RankEntry* e) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < 256; k += 8) {
        __m128i* at = reinterpret_cast<__m128i*>(e + k);
        const __m128i v = _mm_loadu_si128(at);
        const __m128i freq = _mm_and_si128(v, low);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(freq, _mm_setzero_si128())) == 0xFFFF) break;
        const __m128i half = _mm_srli_epi16(freq, 1);
        _mm_storeu_si128(at, _mm_or_si128(_mm_andnot_si128(low, v), half));
        sum = _mm_add_epi16(sum, half);  // at most 32 * 127 per lane
    }
    sum = _mm_madd_epi16(sum, _mm_set1_epi16(1));  // four 32-bit sums
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
    return _mm_cvtsi128_si32(sum);
}

// Sixteen counts at a time from the odd ones of 32 (the high bytes of
// 16-bit lanes, which the unsigned pack keeps); each store lands below what
// is still to be read.
inline void halveAbove(std::uint8_t* a) {
    auto at = [a](int k) { return reinterpret_cast<__m128i*>(a + k); };
    for (int g = 0; g < 128; g += 16) {
        const __m128i lo = _mm_srli_epi16(_mm_loadu_si128(at(2 * g)), 8);
        const __m128i hi = _mm_srli_epi16(_mm_loadu_si128(at(2 * g + 16)), 8);
        _mm_storeu_si128(at(g), _mm_packus_epi16(lo, hi));
    }
    for (int g = 128; g < 256; g += 16) _mm_storeu_si128(at(g), _mm_setzero_si128());
}

// Whole groups of eight while they leave x at 0 or above, then entry by
// entry.
inline int spreadOf(const RankEntry* e, std::int32_t x) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    int n = 0;
    for (; n < 256; n += 8) {
        const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + n)), low);
        const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
        const std::int32_t sum = _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
        if (x - sum < 0) break;
        x -= sum;
    }
    return portable::spreadOf(e, x, n);
}

}  // namespace tqv::match::sse2
