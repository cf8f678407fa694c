// The kernels of the context-model method's candidate stage: whether a
// colour stands in the first slots of a list (for one colour, or for all 32
// candidates of a pixel at once), and how a candidate comes again among the
// candidates of a pixel. The portable forms are here;
// cm_kernels_sse2.h has the vector forms, which give the same answers.
#pragma once

#include <cstdint>

#include "common/kernels.h"

namespace tqv::cm {

struct ListEntry {
    std::uint16_t symbol;
    std::uint8_t freq;
    std::uint8_t spare;  // always 0: an entry reads as one 32-bit word
};
static_assert(sizeof(ListEntry) == 4);

namespace portable {

// True when s is in one of the first n slots of `entries` (used or not).
template <int n>
inline bool inFirstSlots(const ListEntry* entries, std::uint16_t s) {
    static_assert(n >= 1 && n <= 16);
    bool found = false;
    for (int i = 0; i < n; ++i) found |= entries[i].symbol == s;
    return found;
}

// Puts s at the front of a list of 8 recent values: the values before its
// place among the first 7 (or before the last one when it is not there)
// move one back.
inline void moveToFront(std::uint16_t* list, std::uint16_t s) {
    if (list[0] == s) return;
    int p = 1;
    while (p < 7 && list[p] != s) ++p;
    for (; p > 0; --p) list[p] = list[p - 1];
    list[0] = s;
}

// The slot an entry of frequency f at `slot` moves to when it passes every
// entry right before it of a smaller frequency.
inline std::uint32_t passSmaller(const ListEntry* entries, std::uint32_t slot, std::uint8_t f) {
    while (slot > 0 && entries[slot - 1].freq < f) --slot;
    return slot;
}

// The first of the first `used` slots that holds s, or `used` when none does.
inline std::uint32_t findSymbol(const ListEntry* entries, std::uint32_t used, std::uint16_t s) {
    std::uint32_t i = 0;
    while (i < used && entries[i].symbol != s) ++i;
    return i;
}

// Bit i set when cand[i] (of 32, on a 16-byte boundary) is in one of the
// first n slots of `entries`.
template <int n>
inline std::uint32_t slotMask(const ListEntry* entries, const std::uint16_t* cand) {
    std::uint32_t m = 0;
    for (int i = 0; i < 32; ++i) m |= std::uint32_t(inFirstSlots<n>(entries, cand[i])) << i;
    return m;
}

// How c repeats among the 32 candidates of a pixel (held on a 16-byte
// boundary): 64 when it is candidate 10, plus 32 when it comes among the near
// candidates (11..15), plus 16 when among the far ones (16..31).
inline int repeatWeight(const std::uint16_t* cand, std::uint16_t c) {
    bool near = false, far = false;
    for (int t = 11; t <= 15; ++t) near |= c == cand[t];
    for (int t = 16; t <= 31; ++t) far |= c == cand[t];
    return 64 * (c == cand[10]) + 32 * near + 16 * far;
}

}  // namespace portable

// Which of the 32 candidates of a pixel stand in the first slots of the lists
// of N (10 slots), NE (6) and W (4): bit i for candidate i.
struct CandidateSlots {
    std::uint32_t n, ne, w;
};
using SlotMasksKernel = CandidateSlots (*)(const ListEntry* n, const ListEntry* ne, const ListEntry* w,
                                           const std::uint16_t* cand);

CandidateSlots slotMasksPortable(const ListEntry* n, const ListEntry* ne, const ListEntry* w,
                                 const std::uint16_t* cand);
#if TQV_KERNELS_AVX2
CandidateSlots slotMasksAvx2(const ListEntry* n, const ListEntry* ne, const ListEntry* w, const std::uint16_t* cand);
#endif
// The SSE2 or the portable form (as built), or the AVX2 one where the
// processor has it.
SlotMasksKernel slotMasksKernel(const CpuFeatures& cpu);

}  // namespace tqv::cm

#if TQV_KERNELS_SSE2
#include "methods/contextmodel/cm_kernels_sse2.h"
namespace tqv::cm { namespace kernels = sse2; }
#else
namespace tqv::cm { namespace kernels = portable; }
#endif
