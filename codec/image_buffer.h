// The decoded image in memory: rows top to bottom, in the archive's packed
// layout (pixels below 8 bits packed from the top bits of each byte, 9 bits
// and more as one byte per channel, channel 0 first) or in the conversion
// layout used by the DIB conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/tqv_error.h"

namespace tqv {

inline constexpr std::uint8_t kFormatBppMask = 0x3F;
inline constexpr std::uint8_t kFormatGray = 0x40;
inline constexpr std::uint8_t kFormatPalette = 0x80;

struct ImageBuffer {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Bytes per row. Wider than the 16 bits of the file's fields: a 65535
    // pixel row of 4 channels needs 262140 bytes.
    std::uint32_t stride = 0;
    std::uint8_t format = 0;          // bpp | gray bit | palette bit
    std::size_t pixelBytes = 0;       // height * stride
    std::vector<std::uint8_t> pixels; // pixelBytes bytes
    std::vector<std::uint8_t> palette;// 3 * 2^bpp bytes (blue, green, red) when the palette bit is set

    int bpp() const { return format & kFormatBppMask; }
    int channelCount() const { return (bpp() + 7) / 8; }
    bool hasPalette() const { return (format & kFormatPalette) != 0; }
    bool isGray() const { return (format & kFormatGray) != 0; }
};

// Row stride of an image of width w and depth bpp (1..63).
std::uint32_t imageStride(std::uint32_t width, int bpp, bool packed);

// Creates an image with its pixel area and palette zero-filled. Refuses with
// "Out of memory!" when the pixel area and palette exceed memoryCap.
ImageBuffer createImage(std::uint16_t width, std::uint16_t height, int bpp, bool withPalette, bool packed,
                        std::uint64_t memoryCap = kDefaultMemoryCap);

}  // namespace tqv
