// The SSE2 forms of the context-model method's candidate kernels (included
// by cm_kernels.h, which documents what each one does).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace tqv::cm::sse2 {

// Whole groups of four slots are read: the list must have at least
// 4 * ceil(n / 4) of them.
template <int n>
inline bool inFirstSlots(const ListEntry* entries, std::uint16_t s) {
    static_assert(n >= 1 && n <= 16);
    const __m128i want = _mm_set1_epi32(s);
    const __m128i low = _mm_set1_epi32(0xFFFF);
    std::uint64_t bits = 0;
    for (int g = 0; g < (n + 3) / 4; ++g) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + 4 * g));
        bits |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(w, low), want)))) << (16 * g);
    }
    constexpr std::uint64_t keep = n == 16 ? ~std::uint64_t(0) : (std::uint64_t(1) << (4 * n)) - 1;
    return (bits & keep) != 0;
}

inline bool repeatsNear(const std::uint16_t* cand, std::uint16_t c) {
    const __m128i* cv = reinterpret_cast<const __m128i*>(cand);
    return (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(cv + 1), _mm_set1_epi16(short(c)))) & 0xFFC0) != 0;
}
inline bool repeatsFar(const std::uint16_t* cand, std::uint16_t c) {
    const __m128i j8 = _mm_set1_epi16(short(c));
    const __m128i* cv = reinterpret_cast<const __m128i*>(cand);
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(_mm_load_si128(cv + 2), j8),
                                          _mm_cmpeq_epi16(_mm_load_si128(cv + 3), j8))) != 0;
}

}  // namespace tqv::cm::sse2
