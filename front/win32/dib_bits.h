// Where the pixel rows of a packed DIB start, checked against the block's
// size. Portable (no system headers), so that it is tested on every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqv::front {

// The offset of the rows behind the 40-byte BITMAPINFOHEADER and, for 8 bits
// per pixel or fewer, the colour table of 2^bitcount entries; 0 when the
// block is too short for its header, table and rows, or describes no
// drawable bitmap (such a DIB is not drawn).
inline std::size_t dibBitsOffset(const std::uint8_t* dib, std::size_t size) {
    if (size < 40) return 0;
    auto get32 = [dib](std::size_t at) {
        return std::uint32_t(dib[at]) | std::uint32_t(dib[at + 1]) << 8 | std::uint32_t(dib[at + 2]) << 16 |
               std::uint32_t(dib[at + 3]) << 24;
    };
    if (get32(0) != 40) return 0;
    const auto width = static_cast<std::int32_t>(get32(4));
    const auto height = static_cast<std::int32_t>(get32(8));
    const unsigned bitCount = unsigned(dib[14]) | unsigned(dib[15]) << 8;
    if (width <= 0 || height == 0 || height == INT32_MIN) return 0;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
        return 0;
    const std::uint64_t offset = 40 + (bitCount <= 8 ? std::uint64_t(4) << bitCount : 0);
    const std::uint64_t rowBytes = (std::uint64_t(width) * bitCount + 31) / 32 * 4;
    const std::uint64_t rows = height < 0 ? std::uint64_t(-std::int64_t(height)) : std::uint64_t(height);
    if (offset + rowBytes * rows > size) return 0;
    return static_cast<std::size_t>(offset);
}

}  // namespace tqv::front
