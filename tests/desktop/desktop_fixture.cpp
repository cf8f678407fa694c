// Writes the archives the desktop tests open, the BMP file that copying the
// first image of `three.tqv` must put on the clipboard, and for the copy of
// every depth (`copy-*.tqv`) the picture it must show as raw RGB bytes, top
// row first (`copy-*.rgb`). The expected bytes are worked out here by hand,
// independently of the program's own conversion.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "tests/test_support.h"

namespace {

using tqv::ImageBuffer;

using tqv::testsupport::writeFile;

// 24-bit image in four quadrants: red, green (top), blue, white (bottom).
ImageBuffer quadrants(int w, int h) {
    ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), 24, false, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &img.pixels[std::size_t(y) * img.stride + std::size_t(x) * 3];
            const bool right = x >= w / 2, bottom = y >= h / 2;
            const std::uint8_t b = bottom ? 255 : 0;
            const std::uint8_t g = (!bottom && right) || (bottom && right) ? 255 : 0;
            const std::uint8_t r = (!bottom && !right) || (bottom && right) ? 255 : 0;
            p[0] = b, p[1] = g, p[2] = r;
        }
    return img;
}

// 8-bit palette image: left half palette entry 1 (yellow), right half 2 (cyan).
ImageBuffer halves8(int w, int h) {
    ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), 8, true, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.pixels[std::size_t(y) * img.stride + std::size_t(x)] = x < w / 2 ? 1 : 2;
    const std::uint8_t colours[] = {0, 0, 0, 0, 255, 255, 255, 255, 0};  // black, yellow, cyan (B, G, R)
    std::copy(std::begin(colours), std::end(colours), img.palette.begin());
    return img;
}

// 1-bit palette image, black and white stripes 8 pixels wide.
ImageBuffer stripes1(int w, int h) {
    ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), 1, true, true);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (i % img.stride) & 1 ? 0xFF : 0x00;
    for (int c = 3; c < 6; ++c) img.palette[c] = 255;
    return img;
}

// The BMP file of a 24-bit image: file header, DIB header, rows bottom-up
// padded to 4 bytes.
std::vector<std::uint8_t> bmp24(const ImageBuffer& img) {
    const std::uint32_t row = (img.width * 3u + 3u) & ~3u;
    const std::uint32_t rows = row * img.height;
    std::vector<std::uint8_t> f;
    auto p16 = [&](std::uint32_t v) { f.push_back(std::uint8_t(v)), f.push_back(std::uint8_t(v >> 8)); };
    auto p32 = [&](std::uint32_t v) { p16(v), p16(v >> 16); };
    f.push_back('B'), f.push_back('M');
    p32(54 + rows), p16(0), p16(0), p32(54);
    p32(40), p32(img.width), p32(img.height), p16(1), p16(24), p32(0), p32(rows), p32(0), p32(0), p32(0), p32(0);
    for (int y = img.height - 1; y >= 0; --y) {
        const std::uint8_t* s = &img.pixels[std::size_t(y) * img.stride];
        f.insert(f.end(), s, s + img.width * 3);
        f.resize(f.size() + (row - img.width * 3u), 0);
    }
    return f;
}

// Deterministic noise for pixels and palettes.
struct Noise {
    std::uint32_t state;
    std::uint8_t next() {
        state = state * 1103515245u + 12345u;
        return std::uint8_t(state >> 16);
    }
};

enum class Colours { Palette, Gray, Bare, Direct };

// An image of `bpp` bits whose pixel bytes (and palette) are noise.
ImageBuffer noisy(int w, int h, int bpp, Colours colours, std::uint32_t seed) {
    ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), bpp, colours == Colours::Palette, true);
    if (colours == Colours::Gray) img.format |= tqv::kFormatGray;
    Noise noise{seed};
    for (std::uint8_t& b : img.pixels) b = noise.next();
    for (std::uint8_t& b : img.palette) b = noise.next();
    return img;
}

// The picture as shown, R G B per pixel, top row first: pixels below 9 bits
// are indices (packed from the top bits of a byte down) into the palette, the
// gray ramp k * (256 >> bpp) or, for the first image of an archive without
// either, an all-black table; 15 and 16 bits are 5-5-5 with the top bit
// unused; 24 and 32 bits are blue, green, red (and a dropped fourth byte).
std::vector<std::uint8_t> shownRgb(const ImageBuffer& img) {
    const int bpp = img.bpp();
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* row = &img.pixels[std::size_t(y) * img.stride];
        for (int x = 0; x < img.width; ++x) {
            std::uint8_t r = 0, g = 0, b = 0;
            if (bpp <= 8) {
                const int perByte = 8 / bpp;
                const unsigned k = (row[x / perByte] >> (8 - bpp * (x % perByte + 1))) & ((1u << bpp) - 1);
                if (img.isGray()) {
                    r = g = b = std::uint8_t(k * (256u >> bpp));
                } else if (img.hasPalette()) {
                    b = img.palette[3 * k], g = img.palette[3 * k + 1], r = img.palette[3 * k + 2];
                }
            } else if (bpp == 15 || bpp == 16) {
                const unsigned v = row[2 * x] | row[2 * x + 1] << 8;
                b = std::uint8_t((v << 3) & 0xF8), g = std::uint8_t((v >> 2) & 0xF8), r = std::uint8_t((v >> 7) & 0xF8);
            } else {
                const std::uint8_t* p = row + std::size_t(x) * std::size_t(bpp / 8);
                b = p[0], g = p[1], r = p[2];
            }
            rgb.insert(rgb.end(), {r, g, b});
        }
    }
    return rgb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_fixture DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    auto one = [&](const char* name, const ImageBuffer& img) {
        tqv::ArchiveWriter w;
        w.storedImage(img);
        ok = writeFile(dir + "/" + name, w.bytes()) && ok;
    };
    one("quad100x50.tqv", quadrants(100, 50));
    one("pal16x16.tqv", halves8(16, 16));
    one("wide900x400.tqv", stripes1(900, 400));

    tqv::ArchiveWriter w;
    const ImageBuffer first = quadrants(5, 3);
    w.storedImage(first);
    w.storedImage(halves8(30, 20));
    w.storedImage(stripes1(40, 8));
    ok = writeFile(dir + "/three.tqv", w.bytes()) && ok;
    ok = writeFile(dir + "/three.first.bmp", bmp24(first)) && ok;

    // The first image of each archive goes to the clipboard; a second image
    // with a palette must not lend its colours to the first.
    struct Copy {
        const char* name;
        int w, h, bpp;
        Colours colours;
    };
    const Copy copies[] = {
        {"pal1", 13, 5, 1, Colours::Palette},  {"pal2", 7, 5, 2, Colours::Palette},
        {"pal4", 5, 4, 4, Colours::Palette},   {"gray4", 9, 3, 4, Colours::Gray},
        {"pal8", 6, 5, 8, Colours::Palette},   {"gray8", 7, 3, 8, Colours::Gray},
        {"bare8", 5, 3, 8, Colours::Bare},     {"rgb15", 7, 4, 15, Colours::Direct},
        {"rgb16", 6, 3, 16, Colours::Direct},  {"rgb24", 5, 3, 24, Colours::Direct},
        {"rgb32", 3, 7, 32, Colours::Direct},
        // Larger than one X property write, in both types: the INCR transfer.
        {"large24", 400, 300, 24, Colours::Direct},
    };
    std::uint32_t seed = 1;
    for (const Copy& c : copies) {
        const ImageBuffer img = noisy(c.w, c.h, c.bpp, c.colours, seed++);
        tqv::ArchiveWriter copy;
        copy.storedImage(img);
        copy.storedImage(halves8(4, 4));
        const std::string base = dir + "/copy-" + c.name;
        ok = writeFile(base + ".tqv", copy.bytes()) && ok;
        ok = writeFile(base + ".rgb", shownRgb(img)) && ok;
    }
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
