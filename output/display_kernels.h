// The kernels of the conversion to shown pixels: three-byte pixels from
// blue, green, red to red, green, blue, which takes most of that pass for a
// colour photograph. The portable form moves one 32-bit word per pixel;
// display_kernels_sse2.h moves five pixels a register, with the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kernels.h"
#include "common/little_endian.h"

namespace tqv::display {
namespace portable {

// Pixels [from, w - 1) of a row of w pixels, `in` bytes each at `src` (blue,
// green, red first), to `out` bytes each at `dst`, red, green, blue first:
// with out == 4 the fourth byte is the source's `kept` bits or'ed with
// `opaque`. A pixel's word read and written reach the next pixel's first
// byte (written again with it), so the last pixel is left to the caller.
// Returns the index of the first pixel not converted.
inline std::size_t swapRedBlue(const std::uint8_t* src, std::size_t in, std::uint8_t* dst, std::size_t out,
                               std::size_t from, std::size_t w, std::uint32_t kept, std::uint32_t opaque) {
    std::size_t x = from;
    for (src += x * in, dst += x * out; x + 1 < w; ++x, src += in, dst += out) {
        const std::uint32_t v = loadLe32(src);
        storeLe32(dst, __builtin_bswap32(v) >> 8 | (v & kept) | opaque);
    }
    return x;
}

// Three bytes a pixel in and out; the same contract.
inline std::size_t swapRedBlue24(const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
    return swapRedBlue(src, 3, dst, 3, 0, w, 0, 0);
}

}  // namespace portable
}  // namespace tqv::display

#if TQV_KERNELS_SSE2
#include "output/display_kernels_sse2.h"
namespace tqv::display { namespace kernels = sse2; }
#else
namespace tqv::display { namespace kernels = portable; }
#endif
