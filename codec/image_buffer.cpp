/*
 * Works out row sizes and creates zero-filled images whose stride, format byte and buffer sizes
 * agree.
 */
#include "codec/image_buffer.h"

#include "codec/zeroed_table.h"

namespace tqv {

std::uint32_t imageStride(std::uint32_t w, int bpp, bool packed) {
    if (bpp <= 4) {
        // Half a byte per pixel whatever the depth, in 4-byte steps: 10 pixels take 8 bytes, where
        // packed 1-bit rows take 2.
        if (!packed) return 4 * ((w + 7) / 8);
        if (bpp == 1) return (w + 7) / 8;
        if (bpp == 2) return (w + 3) / 4;
        return (w + 1) / 2;
    }
    if (bpp <= 8) return w;
    return w * std::uint32_t((bpp + 7) / 8);
}

ImageBuffer createImage(std::uint16_t width, std::uint16_t height, int bpp, bool withPalette, bool packed,
                        std::uint64_t memoryCap) {
    ImageBuffer img;
    img.width = width;
    img.height = height;
    img.stride = imageStride(width, bpp, packed);
    const bool palette = withPalette && bpp <= 8;
    img.format = std::uint8_t(bpp | (palette ? kFormatPalette : 0));
    img.pixelBytes = std::size_t(height) * img.stride;
    const std::uint64_t paletteBytes = palette ? 3ull << bpp : 0;
    // Checked before either buffer is allocated, so an oversized image is refused without claiming
    // its memory.
    checkMemory(std::uint64_t(img.pixelBytes) + paletteBytes, memoryCap, "image buffer");
    resizeLargeBuffer(img.pixels, img.pixelBytes);
    if (palette) img.palette.assign(std::size_t(paletteBytes), 0);
    return img;
}

}  // namespace tqv
