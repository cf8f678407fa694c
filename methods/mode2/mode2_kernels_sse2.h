// The SSE2 form of the mode-2 directional activities (included by
// mode2_kernels.h).
#pragma once

#include <emmintrin.h>

namespace tqv::mode2::sse2 {

// The same sums with the four gradients of a record (gradW, gradN, gradNW,
// gradNE, consecutive 16-bit fields) as one vector: two records are
// interleaved and multiplied by their weights in pairs, which sums in 32
// bits exactly what the scalar form sums.
inline __m128i gradientsOf(const PixelRecord& r) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&r.gradW)); }

inline __m128i weighPair(const PixelRecord& a, const PixelRecord& b, short aw, short an, short anw, short ane,
                         short bw, short bn, short bnw, short bne) {
    return _mm_madd_epi16(_mm_unpacklo_epi16(gradientsOf(a), gradientsOf(b)),
                          _mm_setr_epi16(aw, bw, an, bn, anw, bnw, ane, bne));
}

inline Directions directions(const PixelRecord* C, const PixelRecord* N, const PixelRecord* NN,
                             const PixelRecord* NNN, const CrossActivity& A) {
    __m128i t = _mm_setr_epi32(A.w, A.n, A.nw, A.ne);
    t = _mm_add_epi32(t, weighPair(C[-2], C[-1], 19, 17, 14, 19, 22, 25, 23, 22));
    t = _mm_add_epi32(t, weighPair(N[-1], N[0], 16, 0, 0, 9, 18, 19, 20, 25));
    t = _mm_add_epi32(t, weighPair(N[1], N[2], 21, 23, 22, 15, 15, 0, 16, 21));
    t = _mm_add_epi32(t, weighPair(N[3], NN[-2], 17, 14, 12, 0, 0, 0, 0, 17));
    t = _mm_add_epi32(t, weighPair(NN[-1], NN[0], 0, 0, 21, 0, 0, 15, 0, 0));
    t = _mm_add_epi32(t, _mm_madd_epi16(_mm_unpacklo_epi16(gradientsOf(NNN[0]), _mm_setzero_si128()),
                                         _mm_setr_epi16(0, 0, 15, 0, 0, 0, 0, 0)));
    Directions d;
    d.w = _mm_cvtsi128_si32(t);
    d.n = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1));
    d.nw = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 2));
    d.ne = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 3));
    return d;
}

}  // namespace tqv::mode2::sse2
