// The portable bias-spreading kernel of the mode-2 method, and the choice of
// the kernel a decode runs.
#include "methods/mode2/mode2_kernels.h"

namespace tqv::mode2 {
namespace {

// Moves a cell towards the error X: t = X - correction; value += (t [+ 32 sgn t] + 2^(k-1)) >> k.
template <int kShift, bool kWithSign>
inline void trainCell(BiasCell& c, int X, int dz) {
    const int t = wrapSub(X, cellCorrection(c));
    int add = wrapAdd(t, 1 << (kShift - 1));
    if constexpr (kWithSign) add = wrapAdd(add, 32 * sgnDead(t, dz));
    c.value = std::int16_t(c.value + (add >> kShift));
}

// Spreading of a young cell's error to similar contexts: the neighbouring
// activity classes, the mirrored context (all sign bits flipped) with the
// opposite sign, and every context one sign bit away. The 60 cells are all
// distinct (they differ from h in 0, 1, 10 or 11 sign bits, and within a
// group in the activity or prediction class), so the order in which they
// are trained does not change the result.
void spreadOne(BiasCell* B, int h, int pre, int dz) {
    const int q = h & 3;
    const int Mh = h ^ 0x7FF0;
    const int minus = wrapSub(0, pre);
    if (q < 3) trainCell<1, true>(B[h + 1], pre, dz);
    if (q > 0) trainCell<2, true>(B[h - 1], pre, dz);
    trainCell<2, true>(B[Mh], minus, dz);
    if (q < 3) trainCell<2, false>(B[Mh + 1], minus, dz);
    if (q > 0) trainCell<3, false>(B[Mh - 1], minus, dz);
    for (int bit = 0x4000; bit >= 0x10; bit >>= 1) {
        const int g = h ^ bit;
        trainCell<2, true>(B[g], pre, dz);
        const int pc = (g >> 2) & 3;
        const int next = (g & ~12) | ((pc < 3 ? pc + 1 : 2) << 2);
        trainCell<3, true>(B[next], pre, dz);
        if (q < 3) trainCell<2, false>(B[g + 1], pre, dz);
        if (q > 0) trainCell<3, true>(B[g - 1], pre, dz);
        trainCell<3, true>(B[Mh ^ bit], minus, dz);
    }
}

}  // namespace

void spreadPortable(const SpreadJob* jobs, int n, int dz) {
    for (int i = 0; i < n; ++i) spreadOne(jobs[i].B, jobs[i].h, jobs[i].pre, dz);
}

SpreadKernel spreadKernel(const CpuFeatures& cpu) {
#if TQV_KERNELS_AVX2
    if (cpu.avx2) return spreadAvx2;
#endif
    (void)cpu;
    return spreadPortable;
}

}  // namespace tqv::mode2
