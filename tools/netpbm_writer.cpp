#include "tools/netpbm_writer.h"

#include <string>

namespace tqv::tool {

DisplayLayout netpbmLayout(const ImageInfo& info) {
    const unsigned bpp = info.formatByte & 0x3Fu;
    const bool gray = (info.formatByte & 0x40) != 0 && (info.formatByte & 0x80) == 0;
    return gray && bpp <= 8 ? DisplayLayout::Gray8 : DisplayLayout::Rgba8;
}

std::vector<std::uint8_t> writeNetpbm(const DisplayImage& image, NetpbmKind kind) {
    const std::size_t w = image.width, h = image.height;
    const bool gray = image.layout == DisplayLayout::Gray8;
    bool alpha = false;
    if (image.layout == DisplayLayout::Rgba8 && kind == NetpbmKind::Pam)
        for (std::size_t y = 0; y < h && !alpha; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (image.pixels[y * image.stride + x * 4 + 3] != 255) {
                    alpha = true;
                    break;
                }
    const unsigned depth = gray ? 1 : alpha ? 4 : 3;
    std::string head;
    if (kind == NetpbmKind::Pam) {
        head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
               std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " +
               (gray ? "GRAYSCALE" : alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    } else {
        head = std::string(gray ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    }
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.reserve(out.size() + w * h * depth);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * image.stride;
        for (std::size_t x = 0; x < w; ++x) {
            switch (image.layout) {
                case DisplayLayout::Gray8: out.push_back(row[x]); break;
                case DisplayLayout::Rgb8: out.insert(out.end(), row + x * 3, row + x * 3 + 3); break;
                case DisplayLayout::Rgba8: out.insert(out.end(), row + x * 4, row + x * 4 + depth); break;
                case DisplayLayout::Indexed8: {
                    const std::size_t at = std::size_t(row[x]) * 3;
                    if (at + 3 <= image.palette.size())
                        out.insert(out.end(), image.palette.begin() + std::ptrdiff_t(at),
                                   image.palette.begin() + std::ptrdiff_t(at + 3));
                    else
                        out.insert(out.end(), 3, 0);
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace tqv::tool
