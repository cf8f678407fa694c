// The AVX2 form of the candidate-slot kernel (cm_kernels.h): the 32
// candidates in two registers, each slot's symbol compared with all of them.
#include <immintrin.h>

#include "methods/contextmodel/cm_kernels.h"

namespace tqv::cm {

namespace {

template <int n>
inline std::uint32_t slotMask(const ListEntry* entries, __m256i c0, __m256i c1) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0;
    for (int g = 0; g < n; ++g) {
        const __m256i s = _mm256_set1_epi16(short(entries[g].symbol));
        a0 = _mm256_or_si256(a0, _mm256_cmpeq_epi16(c0, s));
        a1 = _mm256_or_si256(a1, _mm256_cmpeq_epi16(c1, s));
    }
    // The pack interleaves the halves of the two registers by 128-bit lane;
    // the permutation puts the candidates back in order.
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi16(a0, a1), 0xD8);
    return std::uint32_t(_mm256_movemask_epi8(p));
}

}  // namespace

CandidateSlots slotMasksAvx2(const ListEntry* n, const ListEntry* ne, const ListEntry* w, const std::uint16_t* cand) {
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cand));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cand + 16));
    return {slotMask<10>(n, c0, c1), slotMask<6>(ne, c0, c1), slotMask<4>(w, c0, c1)};
}

}  // namespace tqv::cm
