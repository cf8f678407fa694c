// The SSE2 forms of the context-model method's candidate kernels (included
// by cm_kernels.h, which documents what each one does).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace tqv::cm::sse2 {

// Whole groups of four slots are read: the list must have at least
// 4 * ceil(n / 4) of them. The symbols are the even 16-bit words of the
// slots; the words of frequency and spare are left out of the mask.
template <int n>
inline bool inFirstSlots(const ListEntry* entries, std::uint16_t s) {
    static_assert(n >= 1 && n <= 16);
    constexpr int groups = (n + 3) / 4;
    constexpr int tail = n - 4 * (groups - 1);  // slots used of the last group
    constexpr unsigned tailMask = tail == 4 ? 0x3333u : tail == 3 ? 0x0333u : tail == 2 ? 0x0033u : 0x0003u;
    const __m128i want = _mm_set1_epi16(short(s));
    const __m128i* e = reinterpret_cast<const __m128i*>(entries);
    __m128i full = _mm_setzero_si128();
    for (int g = 0; g + 1 < groups; ++g) full = _mm_or_si128(full, _mm_cmpeq_epi16(_mm_loadu_si128(e + g), want));
    const unsigned last = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_loadu_si128(e + groups - 1), want)));
    return ((unsigned(_mm_movemask_epi8(full)) & 0x3333u) | (last & tailMask)) != 0;
}

inline void moveToFront(std::uint16_t* list, std::uint16_t s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list));
    // p: the first of lanes 0..6 holding s, else 7; lanes 0..p take the
    // value of the lane before (lane 0 then s itself).
    const unsigned m = (unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_set1_epi16(short(s))))) & 0x3FFFu) | 0x4000u;
    const int p = __builtin_ctz(m) / 2;
    const __m128i lanes = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i moved = _mm_cmpgt_epi16(_mm_set1_epi16(short(p + 1)), lanes);
    __m128i r = _mm_or_si128(_mm_and_si128(moved, _mm_slli_si128(v, 2)), _mm_andnot_si128(moved, v));
    r = _mm_insert_epi16(r, s, 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(list), r);
}

// Four entries at a time, back from the slot: the last of them not smaller
// than f stops the move.
inline std::uint32_t passSmaller(const ListEntry* entries, std::uint32_t slot, std::uint8_t f) {
    const __m128i fv = _mm_set1_epi32(f);
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    while (slot >= 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + slot - 4));
        const __m128i freqs = _mm_and_si128(_mm_srli_epi32(w, 16), byteMask);
        const unsigned stops = ~unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(freqs, fv)))) & 0xFu;
        if (stops != 0) return slot - 3 + unsigned(31 - __builtin_clz(stops));
        slot -= 4;
    }
    while (slot > 0 && entries[slot - 1].freq < f) --slot;
    return slot;
}

// Whole groups of four used slots, then one slot at a time: nothing beyond
// `used` is read.
inline std::uint32_t findSymbol(const ListEntry* entries, std::uint32_t used, std::uint16_t s) {
    const __m128i want = _mm_set1_epi16(short(s));
    std::uint32_t i = 0;
    for (; i + 4 <= used; i += 4) {
        const unsigned m = unsigned(_mm_movemask_epi8(
                               _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + i)), want))) &
                           0x3333u;
        if (m != 0) return i + unsigned(__builtin_ctz(m)) / 4;
    }
    while (i < used && entries[i].symbol != s) ++i;
    return i;
}

// Reads exactly the first n slots.
template <int n>
inline std::uint32_t slotMask(const ListEntry* entries, const std::uint16_t* cand) {
    const __m128i* cv = reinterpret_cast<const __m128i*>(cand);
    const __m128i c0 = _mm_load_si128(cv), c1 = _mm_load_si128(cv + 1);
    const __m128i c2 = _mm_load_si128(cv + 2), c3 = _mm_load_si128(cv + 3);
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (int g = 0; g < n; ++g) {
        const __m128i s = _mm_set1_epi16(short(entries[g].symbol));
        a0 = _mm_or_si128(a0, _mm_cmpeq_epi16(c0, s));
        a1 = _mm_or_si128(a1, _mm_cmpeq_epi16(c1, s));
        a2 = _mm_or_si128(a2, _mm_cmpeq_epi16(c2, s));
        a3 = _mm_or_si128(a3, _mm_cmpeq_epi16(c3, s));
    }
    const unsigned lo = unsigned(_mm_movemask_epi8(_mm_packs_epi16(a0, a1)));
    const unsigned hi = unsigned(_mm_movemask_epi8(_mm_packs_epi16(a2, a3)));
    return lo | hi << 16;
}

inline int repeatWeight(const std::uint16_t* cand, std::uint16_t c) {
    const __m128i j8 = _mm_set1_epi16(short(c));
    const __m128i* cv = reinterpret_cast<const __m128i*>(cand);
    const unsigned mid = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(cv + 1), j8)));
    const unsigned far = unsigned(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi16(_mm_load_si128(cv + 2), j8), _mm_cmpeq_epi16(_mm_load_si128(cv + 3), j8))));
    return 64 * ((mid & 0x0030u) != 0) + 32 * ((mid & 0xFFC0u) != 0) + 16 * (far != 0);
}

}  // namespace tqv::cm::sse2
