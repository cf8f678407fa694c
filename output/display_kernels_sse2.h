// The SSE2 form of the blue-red swap of three-byte pixels (included by
// display_kernels.h).
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tqv::display::sse2 {

// As portable::swapRedBlue24: five pixels (15 bytes) a step, from a 16-byte
// read and a 16-byte write whose last byte is the next pixel's first (written
// again with it); a step is taken only while a sixth pixel follows, so
// neither leaves the row. Each byte of a pixel comes from the register as it
// is (green), shifted down two bytes (red to the first byte) or up two (blue
// to the third).
inline std::size_t swapRedBlue24(const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
    const __m128i green = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, -1);
    const __m128i red = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
    const __m128i blue = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
    std::size_t x = 0;
    for (; x + 6 <= w; x += 5) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
        const __m128i rgb = _mm_or_si128(_mm_and_si128(v, green),
                                         _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 2), red),
                                                      _mm_and_si128(_mm_slli_si128(v, 2), blue)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * x), rgb);
    }
    return portable::swapRedBlue(src, 3, dst, 3, x, w, 0, 0);
}

using portable::swapRedBlue;

}  // namespace tqv::display::sse2
