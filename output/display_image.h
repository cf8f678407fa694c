// Images as the viewer shows them, in the pixel layouts other programs take
// (RGBA, RGB, gray levels, indices with an RGB palette), so that every host
// shows the pixels of the viewer's windows and BMP files:
// - 8 bits per pixel or fewer: each pixel (its low bpp bits) through its
//   colour table: the gray ramp k * (256 >> bpp) for grayscale images, else
//   the image's own palette, else the palette remembered from the palette
//   images before it in the archive;
// - 9 to 16 bits: the little-endian value of the first two bytes as 5-5-5;
// - 17 bits and more: the first three bytes are blue, green and red. In
//   32-bit images the fourth byte is alpha, except that an image whose fourth
//   byte is 0 in every pixel (as 32-bit BMP files without alpha have) is
//   opaque. Every other pixel is opaque.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/image_buffer.h"

namespace tqv {

enum class PixelLayout : std::uint8_t {
    Rgba8 = 0,     // red, green, blue, alpha
    Rgb8 = 1,      // red, green, blue
    Gray8 = 2,     // one level; grayscale images of 8 bits or fewer
    Indexed8 = 3,  // one index and an RGB colour table; images of 8 bits or fewer
};

// How the viewer shows an image with this format byte.
struct DisplayKind {
    bool indexed = false;     // 8 bits or fewer: through a colour table
    bool grayRamp = false;    // indexed with the grayscale bit
    bool ownPalette = false;  // indexed with the palette bit and no grayscale bit
    bool borrows = false;     // indexed with neither: the remembered palette
    bool alpha = false;       // 32 bits: the fourth byte may be alpha
    PixelLayout natural = PixelLayout::Rgb8;  // the smallest layout that holds it
};

DisplayKind displayKind(std::uint8_t format);
bool layoutFits(std::uint8_t format, PixelLayout layout);
std::size_t bytesPerPixel(PixelLayout layout);

// The palette the viewer carries from image to image: 256 entries of blue,
// green, red, black at first.
class RememberedPalette {
public:
    // What showing an image with this format byte and palette (3 * 2^bpp
    // bytes, blue, green, red) does to it: an image with its own palette
    // overwrites the entries of its bitmap's colour table (a 2-bit image's
    // bitmap is 4-bit, so its 4 colours and 12 black entries).
    void show(std::uint8_t format, const std::uint8_t* palette);
    const std::uint8_t* entries() const { return bgr_.data(); }
    bool operator==(const RememberedPalette&) const = default;

private:
    std::array<std::uint8_t, 3 * 256> bgr_{};
};

// The colour table an image of 8 bits or fewer shows through: 2^bpp entries
// of red, green, blue.
struct ColourTable {
    std::uint32_t entries = 0;
    std::array<std::uint8_t, 3 * 256> rgb{};
};

// `remembered` as it stands before the image is shown.
ColourTable colourTable(const ImageBuffer& image, const RememberedPalette& remembered);

// Writes the image as shown into dst, rows `stride` bytes apart (at least
// width * bytesPerPixel(layout)); the layout must fit the image.
void writeDisplayPixels(const ImageBuffer& image, const ColourTable& table, PixelLayout layout, std::uint8_t* dst,
                        std::size_t stride);

// The image as shown, with tight rows; "Out of memory!" when its pixels and
// the image's exceed memoryCap.
struct ShownImage {
    std::uint32_t width = 0, height = 0;
    PixelLayout layout = PixelLayout::Rgba8;
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;
    ColourTable palette;  // for Indexed8; entries 0 otherwise
};

ShownImage toShownImage(const ImageBuffer& image, const RememberedPalette& remembered, PixelLayout layout,
                            std::uint64_t memoryCap = kDefaultMemoryCap);

}  // namespace tqv
