#include "output/display_image.h"

#include <cstring>

#include "common/little_endian.h"
#include "output/display_kernels.h"

namespace tqv {

DisplayKind displayKind(std::uint8_t format) {
    DisplayKind k;
    const int bpp = format & kFormatBppMask;
    k.indexed = bpp <= 8;
    k.grayRamp = k.indexed && (format & kFormatGray);
    k.ownPalette = k.indexed && !k.grayRamp && (format & kFormatPalette);
    k.borrows = k.indexed && !k.grayRamp && !k.ownPalette;
    k.alpha = bpp == 32;
    k.natural = k.grayRamp ? PixelLayout::Gray8
                : k.indexed ? PixelLayout::Indexed8
                : k.alpha   ? PixelLayout::Rgba8
                            : PixelLayout::Rgb8;
    return k;
}

bool layoutFits(std::uint8_t format, PixelLayout layout) {
    const DisplayKind k = displayKind(format);
    switch (layout) {
        case PixelLayout::Rgba8:
        case PixelLayout::Rgb8: return true;
        case PixelLayout::Gray8: return k.grayRamp;
        case PixelLayout::Indexed8: return k.indexed;
    }
    return false;
}

std::size_t bytesPerPixel(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Rgba8: return 4;
        case PixelLayout::Rgb8: return 3;
        default: return 1;
    }
}

void RememberedPalette::show(std::uint8_t format, const std::uint8_t* palette) {
    if (!displayKind(format).ownPalette) return;
    const int bpp = format & kFormatBppMask;
    const std::size_t own = std::size_t(1) << bpp;
    // The bitmap's table is what the viewer keeps: 2-bit images are shown as
    // 4-bit ones, whose 12 further entries are black.
    const std::size_t table = std::size_t(1) << (bpp == 2 ? 4 : bpp);
    std::memcpy(bgr_.data(), palette, 3 * own);
    std::memset(bgr_.data() + 3 * own, 0, 3 * (table - own));
}

ColourTable colourTable(const ImageBuffer& image, const RememberedPalette& remembered) {
    ColourTable t;
    const DisplayKind k = displayKind(image.format);
    if (!k.indexed) return t;
    const int bpp = image.bpp();
    t.entries = std::uint32_t(1) << bpp;
    const std::uint8_t* bgr = k.ownPalette ? image.palette.data() : remembered.entries();
    for (std::uint32_t i = 0; i < t.entries; ++i) {
        std::uint8_t* e = t.rgb.data() + 3 * i;
        if (k.grayRamp) {
            e[0] = e[1] = e[2] = std::uint8_t(i * (256u >> bpp));
        } else {
            e[0] = bgr[3 * i + 2];
            e[1] = bgr[3 * i + 1];
            e[2] = bgr[3 * i];
        }
    }
    return t;
}

namespace {

// Index of pixel x of a packed row of 8 bits or fewer: whole pixels from the
// top bits of each byte down (a 3-bit pair in bits 7-5 and 4-2; one pixel of
// 5 to 7 bits in the top bits of its byte, the bits below it carry none).
inline unsigned packedIndex(const std::uint8_t* row, std::size_t x, int bpp) {
    const unsigned mask = (1u << bpp) - 1;
    if (bpp > 4) return unsigned(row[x]) >> (8 - bpp);
    const unsigned perByte = bpp == 1 ? 8 : bpp == 2 ? 4 : 2;
    const unsigned k = unsigned(x % perByte);
    return (row[x / perByte] >> (8 - unsigned(bpp) * (k + 1))) & mask;
}

// True when some pixel's fourth byte is not 0: a 32-bit image then has alpha.
bool fourthByteUsed(const ImageBuffer& image) {
    const std::size_t n = std::size_t(image.width) * image.height;
    if (n == 0) return false;  // no pixel area to point into
    const std::uint8_t* p = image.pixels.data() + 3;
    for (std::size_t i = 0; i < n; ++i, p += 4)
        if (*p) return true;
    return false;
}

}  // namespace

void writeDisplayPixels(const ImageBuffer& image, const ColourTable& table, PixelLayout layout, std::uint8_t* dst,
                        std::size_t stride) {
    const int bpp = image.bpp();
    const std::size_t w = image.width;
    const std::size_t out = bytesPerPixel(layout);
    const bool alpha = bpp == 32 && fourthByteUsed(image);
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * image.stride;
        std::uint8_t* o = dst + y * stride;
        if (bpp <= 8) {
            for (std::size_t x = 0; x < w; ++x, o += out) {
                const unsigned i = packedIndex(row, x, bpp);
                const std::uint8_t* c = table.rgb.data() + 3 * i;
                switch (layout) {
                    case PixelLayout::Indexed8: o[0] = std::uint8_t(i); break;
                    case PixelLayout::Gray8: o[0] = c[0]; break;
                    case PixelLayout::Rgba8: o[3] = 255; [[fallthrough]];
                    case PixelLayout::Rgb8: o[0] = c[0], o[1] = c[1], o[2] = c[2]; break;
                }
            }
            continue;
        }
        const std::size_t in = std::size_t(image.channelCount());
        std::size_t x = 0;
        if (bpp > 16 && out >= 3) {
            // Blue, green, red to red, green, blue by the row kernels, which
            // leave at least the last pixel of a row to the loop below, byte
            // by byte (their reads and writes reach one byte past a pixel).
            const std::uint32_t opaque = out == 4 && !alpha ? 0xFF000000u : 0;
            const std::uint32_t kept = out == 4 && alpha ? 0xFF000000u : 0;
            x = in == 3 && out == 3 ? display::kernels::swapRedBlue24(row, o, w)
                                    : display::kernels::swapRedBlue(row, in, o, out, 0, w, kept, opaque);
            row += x * in;
            o += x * out;
        }
        for (; x < w; ++x, row += in, o += out) {
            if (bpp <= 16) {
                // 5-5-5, for 16-bit pixels too; bit 15 carries nothing.
                const unsigned v = loadLe16(row);
                o[0] = std::uint8_t((v >> 7) & 0xF8);
                o[1] = std::uint8_t((v >> 2) & 0xF8);
                o[2] = std::uint8_t((v << 3) & 0xF8);
            } else {
                o[0] = row[2], o[1] = row[1], o[2] = row[0];
            }
            if (out == 4) o[3] = alpha ? row[3] : 255;
        }
    }
}

ShownImage toShownImage(const ImageBuffer& image, const RememberedPalette& remembered, PixelLayout layout,
                            std::uint64_t memoryCap) {
    ShownImage d;
    d.width = image.width;
    d.height = image.height;
    d.layout = layout;
    d.stride = std::size_t(image.width) * bytesPerPixel(layout);
    const std::uint64_t bytes = std::uint64_t(d.stride) * image.height;
    checkMemory(bytes, capLeft(memoryCap, std::uint64_t(image.pixels.size()) + image.palette.size()), "display image");
    d.pixels.resize(std::size_t(bytes));
    const ColourTable table = colourTable(image, remembered);
    if (layout == PixelLayout::Indexed8) d.palette = table;
    writeDisplayPixels(image, table, layout, d.pixels.data(), d.stride);
    return d;
}

}  // namespace tqv
