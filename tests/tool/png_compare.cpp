// Exits 0 when two image files (any format the tool reads) hold the same
// pixels: same size and the same colour at every pixel.
#include <cstdio>
#include <vector>

#include "tools/image_io.h"

namespace {

// A file that cannot be opened yields an empty vector, so the failure is left for readImageBytes
// to judge.
std::vector<std::uint8_t> load(const char* path) {
    std::vector<std::uint8_t> b;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return b;
    // An int, so that a 0xFF byte stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(std::uint8_t(c));
    std::fclose(f);
    return b;
}

// The colour of pixel (x, y) as blue, green, red, alpha.
std::uint32_t colourAt(const tqv::Picture& img, int x, int y) {
    const std::uint8_t* row = img.pixels.data() + std::size_t(y) * img.stride;
    const int bpp = img.bitsPerPixel;
    if (bpp <= 8) {
        const int per = bpp == 1 ? 8 : bpp == 2 ? 4 : bpp <= 4 ? 2 : 1;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 2 shifts byte 1 by 4 and x =
        // 3 by 0.
        unsigned v = (row[x / per] >> (8 - bpp * (x % per + 1))) & ((1u << bpp) - 1);
        if (img.hasPalette) return std::uint32_t(img.palette[3 * v]) | img.palette[3 * v + 1] << 8 | img.palette[3 * v + 2] << 16 | 0xFF000000u;
        unsigned g = img.grayscale ? v * (256u >> bpp) : v;
        return g | g << 8 | g << 16 | 0xFF000000u;
    }
    const std::uint8_t* p = row + std::size_t(x) * unsigned((bpp + 7) / 8);
    // Depths other than 32 count as opaque, so a 24-bit image can equal a 32-bit one whose alpha
    // is 255 throughout.
    return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | (bpp == 32 ? std::uint32_t(p[3]) << 24 : 0xFF000000u);
}

}  // namespace

// Exit code 1 means the images differ, 2 wrong usage or unreadable input.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        tqv::Picture a = tqv::tool::readImageBytes(load(argv[1]));
        tqv::Picture b = tqv::tool::readImageBytes(load(argv[2]));
        // Must come first: the loops use the size of `a` to index both images.
        if (a.width != b.width || a.height != b.height) {
            std::fprintf(stderr, "sizes differ\n");
            return 1;
        }
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                if (colourAt(a, x, y) != colourAt(b, x, y)) {
                    std::fprintf(stderr, "pixel (%d, %d) differs: %08x vs %08x\n", x, y, colourAt(a, x, y), colourAt(b, x, y));
                    return 1;
                }
    } catch (const tqv::tool::InputError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return 2;
    }
    return 0;
}
