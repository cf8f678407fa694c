// The choice of the candidate-slot kernel a decode (or an encode) runs.
#include "methods/contextmodel/cm_kernels.h"

namespace tqv::cm {

namespace {

// The depths 10, 6 and 4 must match in every kernel: candidates() picks its counters by these
// masks, so a differing bit would desynchronise decoding.
CandidateSlots slotMasksBuilt(const ListEntry* n, const ListEntry* ne, const ListEntry* w, const std::uint16_t* cand) {
    return {kernels::slotMask<10>(n, cand), kernels::slotMask<6>(ne, cand), kernels::slotMask<4>(w, cand)};
}

}  // namespace

CandidateSlots slotMasksPortable(const ListEntry* n, const ListEntry* ne, const ListEntry* w,
                                 const std::uint16_t* cand) {
    return {portable::slotMask<10>(n, cand), portable::slotMask<6>(ne, cand), portable::slotMask<4>(w, cand)};
}

SlotMasksKernel slotMasksKernel(const CpuFeatures& cpu) {
#if TQV_KERNELS_AVX2
    // Compiled-in AVX2 code still needs this run-time test, since a CPU without it would fault.
    if (cpu.avx2) return slotMasksAvx2;
#endif
    (void)cpu;
    // Fixed at compile time; cpu is not consulted here.
    return TQV_KERNELS_SSE2 ? slotMasksBuilt : slotMasksPortable;
}

}  // namespace tqv::cm
