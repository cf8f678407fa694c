// Writes the archives the desktop tests open, and the BMP file that copying
// the first image of `three.tqv` must put on the clipboard (built here by
// hand, independently of the program's own conversion).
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
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
