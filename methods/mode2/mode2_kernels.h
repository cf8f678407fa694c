// The kernels of the mode-2 method: the directional activities of a sample
// (compiled for the build's instruction set, see common/kernels.h) and the
// spreading of a bias cell's error (chosen once per decode). The portable
// forms are here and in mode2_kernels.cpp; mode2_kernels_sse2.h and
// mode2_kernels_avx2.cpp have the vector forms, which give the same results.
#pragma once

#include "common/kernels.h"
#include "methods/mode2/mode2_channel.h"

namespace tqv::mode2 {

// The four directional activities of a sample, from the gradients of its
// neighbours and the cross-channel accumulators.
struct Directions {
    int w, n, nw, ne;
};

namespace portable {

inline Directions directions(const PixelRecord* C, const PixelRecord* N, const PixelRecord* NN,
                             const PixelRecord* NNN, const CrossActivity& A) {
    Directions d;
    d.nw = 14 * C[-2].gradNW + 23 * C[-1].gradNW + 20 * N[0].gradNW + 22 * N[1].gradNW + 16 * N[2].gradNW +
           12 * N[3].gradNW + 21 * NN[-1].gradNW + A.nw;
    d.ne = 19 * C[-2].gradNE + 22 * C[-1].gradNE + 9 * N[-1].gradNE + 25 * N[0].gradNE + 15 * N[1].gradNE +
           21 * N[2].gradNE + 17 * NN[-2].gradNE + A.ne;
    d.w = 19 * C[-2].gradW + 22 * C[-1].gradW + 16 * N[-1].gradW + 18 * N[0].gradW + 21 * N[1].gradW +
          15 * N[2].gradW + 17 * N[3].gradW + A.w;
    d.n = 15 * (NN[0].gradN + NNN[0].gradN) + 17 * C[-2].gradN + 25 * C[-1].gradN + 19 * N[0].gradN +
          23 * N[1].gradN + 14 * N[3].gradN + A.n;
    return d;
}

}  // namespace portable

void spreadPortable(const SpreadJob* jobs, int n, int dz);
#if TQV_KERNELS_AVX2
void spreadAvx2(const SpreadJob* jobs, int n, int dz);
#endif
// The spreading kernel for a processor with the features `cpu`.
SpreadKernel spreadKernel(const CpuFeatures& cpu);

}  // namespace tqv::mode2

#if TQV_KERNELS_SSE2
#include "methods/mode2/mode2_kernels_sse2.h"
namespace tqv::mode2 { namespace kernels = sse2; }
#else
namespace tqv::mode2 { namespace kernels = portable; }
#endif
