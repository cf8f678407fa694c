// The kernels of the single-pass channel rebuild: the rows of the pixel
// area after their first pixel, which take most of its time. The portable
// form runs the general pixel step; rebuild_kernels_sse2.h has vector forms
// for plans whose channels all take the median prediction at remap level 0,
// which give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/remap_tables.h"
#include "common/kernels.h"

namespace tqv::fused {

// One channel of the single-pass rebuild.
struct FusedChannel {
    int F = 0;
    bool med = false;  // mode 1: inverse median edge prediction
    int write = 0;     // 0: the plane byte; 1, 2: through the transform of slot 1, 2
    int bias = 0;
    int c1 = 0, c2 = 0;
    RemapTable r{};    // code to plane byte
};

// The shape of a plan, 3 bits per slot: bit 0 the median prediction, bits 1
// and 2 the transform (write). Common shapes get loops of their own.
constexpr unsigned shapeOf(const FusedChannel* ch, int K) {
    unsigned s = 0;
    for (int j = 0; j < K; ++j) s |= unsigned(ch[j].med | ch[j].write << 1) << (3 * j);
    return s;
}
constexpr unsigned kAnyShape = ~0u;
constexpr unsigned kAllMed3 = 1 | 1 << 3 | 1 << 6;
constexpr unsigned kGreenFirst3 = 1 | 3 << 3 | 5 << 6;  // slot 1 from slot 0, slot 2 from both
constexpr unsigned kAllMed4 = kAllMed3 | 1 << 9;
// Not a shape of its own: kGreenFirst3 with the channels in the order 1, 0, 2.
constexpr unsigned kGreenFirstBgr = ~1u;

// Row y >= 1 of the pixel area from its second pixel on, with the plane
// bytes of the previous and the current row (channel F of pixel x at
// x * K + F; the current row's first pixel is in place, and each row buffer
// has four spare bytes after it).
template <int K>
struct Row {
    const FusedChannel* ch;
    const int* F;                     // F[j]: the channel of slot j
    const std::uint8_t (*table)[256];  // per slot: code to plane byte
    const std::uint8_t* prev;
    std::uint8_t* cur;
    std::uint8_t* q;  // the row's pixels
    std::uint32_t w;
    bool lastRow;     // the pixel area ends with this row
};

namespace portable {

// Pixel by pixel through the general step: pixel(q, o) rebuilds the pixel at
// q, offset o in the row.
struct Rows {
    static constexpr bool kVector = false;
    template <unsigned kShape, int K, class Pixel>
    [[gnu::always_inline]] static inline void rest(const Row<K>& r, Pixel&& pixel) {
        for (std::uint32_t x = 1; x < r.w; ++x) pixel(r.q + std::size_t(x) * K, std::size_t(x) * K);
    }
};

}  // namespace portable
}  // namespace tqv::fused

#if TQV_KERNELS_SSE2
#include "rebuild/rebuild_kernels_sse2.h"
namespace tqv::fused { namespace kernels = sse2; }
#else
namespace tqv::fused { namespace kernels = portable; }
#endif
