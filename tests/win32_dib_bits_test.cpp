// The viewer window's check of a DIB before it is painted: the rows start
// behind the header and colour table, and a block too short for what its
// header describes is not drawn at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "front/win32/dib_bits.h"

namespace tqv::front {
namespace {

std::vector<std::uint8_t> dibHead(std::int32_t width, std::int32_t height, unsigned bitCount, std::size_t size,
                                  std::uint32_t headerSize = 40) {
    std::vector<std::uint8_t> d(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) d[at + i] = std::uint8_t(v >> (8 * i));
    };
    if (size >= 40) {
        put32(0, headerSize);
        put32(4, std::uint32_t(width));
        put32(8, std::uint32_t(height));
        d[12] = 1;
        d[14] = std::uint8_t(bitCount);
        d[15] = std::uint8_t(bitCount >> 8);
    }
    return d;
}

TEST(Win32DibBits, OffsetAndSizeChecks) {
    struct Case {
        std::int32_t width, height;
        unsigned bitCount;
        std::size_t size;
        std::size_t offset;  // 0: not drawn
        std::uint32_t headerSize = 40;
    };
    const Case cases[] = {
        {100, 50, 24, 40 + 300 * 50, 40},           // exact: rows of 300 bytes
        {100, 50, 24, 40 + 300 * 50 - 1, 0},        // one byte short
        {5, 3, 24, 40 + 16 * 3, 40},                // rows padded to 4 bytes
        {5, 3, 24, 40 + 15 * 3, 0},                 // unpadded rows do not fit
        {16, 16, 8, 40 + 1024 + 256, 40 + 1024},    // 256-entry colour table
        {16, 16, 8, 40 + 1024 + 255, 0},
        {33, 2, 1, 40 + 8 + 2 * 8, 48},             // 2 colours, rows of 8 bytes
        {31, 1, 4, 40 + 64 + 16, 104},              // 16 colours
        {10, -4, 24, 40 + 32 * 4, 40},              // top-down rows
        {10, 0, 24, 40, 0},                         // no rows: nothing to paint
        {0, 10, 24, 40 + 100, 0},
        {-3, 10, 24, 4000, 0},
        {10, 10, 7, 4000, 0},                       // no such depth
        {10, 10, 24, 4000, 0, 12},                  // not a BITMAPINFOHEADER
        {0x7FFFFFFF, 0x7FFFFFFF, 32, 4096, 0},      // sizes beyond any block
        {10, INT32_MIN, 24, 4096, 0},
        {1, 1, 24, 39, 0},                          // shorter than the header
    };
    for (const Case& c : cases) {
        const auto d = dibHead(c.width, c.height, c.bitCount, c.size, c.headerSize);
        EXPECT_EQ(dibBitsOffset(d.data(), d.size()), c.offset)
            << c.width << "x" << c.height << "x" << c.bitCount << " in " << c.size << " bytes";
    }
}

}  // namespace
}  // namespace tqv::front
