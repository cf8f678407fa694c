/*
 * Builds a complete Netpbm file in memory from a decoded image. netpbmLayout picks the pixel
 * layout to decode to, and writeNetpbm settles the number of bytes per pixel, has netpbmHeader
 * write the matching header and copies the rows behind it without padding. Header and pixels must
 * agree on that depth, since a reader finds the end of the pixels from it.
 */
#include "tools/netpbm_writer.h"

#include <cstring>

namespace tqv::tool {

DisplayLayout netpbmLayout(const ImageInfo& info, NetpbmKind kind) {
    const unsigned bpp = info.formatByte & 0x3Fu;
    const bool gray = (info.formatByte & 0x40) != 0 && (info.formatByte & 0x80) == 0;
    if (gray && bpp <= 8) return DisplayLayout::Gray8;
    return bpp == 32 && kind == NetpbmKind::Pam ? DisplayLayout::Rgba8 : DisplayLayout::Rgb8;
}

std::string netpbmHeader(std::size_t w, std::size_t h, unsigned depth, NetpbmKind kind) {
    if (kind == NetpbmKind::Pnm)
        return std::string(depth == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " + std::to_string(depth) +
           "\nMAXVAL 255\nTUPLTYPE " + (depth == 1 ? "GRAYSCALE" : depth == 4 ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
}

// The buffer is sized once for header and pixels: a 2 x 2 RGB image as PNM takes 11 bytes of
// header and 2 * 2 * 3 = 12 of pixels.
std::vector<std::uint8_t> writeNetpbm(const DisplayImage& image, NetpbmKind kind) {
    const std::size_t w = image.width, h = image.height;
    const bool gray = image.layout == DisplayLayout::Gray8;
    bool alpha = false;
    // One pixel that is not opaque is enough to keep the alpha channel, so the scan stops there; a
    // fully opaque image is written with depth 3.
    if (image.layout == DisplayLayout::Rgba8 && kind == NetpbmKind::Pam)
        for (std::size_t y = 0; y < h && !alpha; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (image.pixels[y * image.stride + x * 4 + 3] != 255) {
                    alpha = true;
                    break;
                }
    const unsigned depth = gray ? 1 : alpha ? 4 : 3;
    const std::string head = netpbmHeader(w, h, depth, kind);
    std::vector<std::uint8_t> out(head.size() + w * h * depth);
    std::memcpy(out.data(), head.data(), head.size());
    std::uint8_t* o = out.data() + head.size();
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * image.stride;
        switch (image.layout) {
            case DisplayLayout::Gray8:
            case DisplayLayout::Rgb8:
                // Copies w * depth bytes of a row that may be longer, which leaves out the padding
                // up to the stride.
                std::memcpy(o, row, w * depth);
                o += w * depth;
                break;
            case DisplayLayout::Rgba8:
                // With depth 3 the copy takes the first three of the four bytes and so drops
                // alpha.
                for (std::size_t x = 0; x < w; ++x, o += depth) std::memcpy(o, row + x * 4, depth);
                break;
            case DisplayLayout::Indexed8:
                for (std::size_t x = 0; x < w; ++x, o += 3) {
                    const std::size_t at = std::size_t(row[x]) * 3;
                    // An index past the palette becomes black instead of reading beyond it: with
                    // 16 entries (48 bytes), index 16 starts at 48 and would need 51.
                    if (at + 3 <= image.palette.size()) std::memcpy(o, image.palette.data() + at, 3);
                    else std::memset(o, 0, 3);
                }
                break;
        }
    }
    return out;
}

}  // namespace tqv::tool
