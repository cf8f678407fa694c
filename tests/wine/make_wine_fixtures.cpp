// Writes the archives that the Wine tests feed to vaduzaro.exe, and the BMP
// files that extracting them must give, into one directory:
//   one.tqv    one 100 x 50 24-bit image (four coloured quarters)
//   pics.tqv   three images: 100 x 50 24-bit, 16 x 16 8-bit with a palette,
//              1200 x 900 8-bit with a palette (larger than the screen)
//   pics.N.bmp the BMP of image N (1..3); one.tqv's image is pics.1.bmp
//   swapped.tqv  images 2 and 1 of pics.tqv, in that order
//   bad.tqv    one good image, then four bytes that are not a block head
//   empty.tqv  a skip block and nothing else
//   short.tqv  one image whose payload is cut short by the end of the file
//   zero.tqv   one 40 x 0 24-bit image: a DIB without rows
// The expected BMPs are built here from the pixels directly, not through the
// program's own converter.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r, g, b;
};

// Quarter colours, top-left, top-right, bottom-left, bottom-right.
constexpr Rgb kQuarters[4] = {{255, 255, 0}, {0, 255, 255}, {255, 0, 0}, {0, 0, 255}};

int quarterOf(int x, int y, int w, int h) { return (y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1); }

// A test picture: four solid quarters, and a one-pixel dark frame so that a
// picture cut at any edge is noticed.
int pictureIndex(int x, int y, int w, int h) {
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1) return 4;
    return quarterOf(x, y, w, h);
}
constexpr Rgb kFrame = {32, 32, 32};

Rgb colourOf(int index) { return index == 4 ? kFrame : kQuarters[index]; }

tqv::ImageBuffer picture24(int w, int h) {
    tqv::ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), 24, false, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgb c = colourOf(pictureIndex(x, y, w, h));
            std::uint8_t* p = &img.pixels[std::size_t(y) * img.stride + std::size_t(x) * 3];
            p[0] = c.b;  // channel bytes in DIB order: blue, green, red
            p[1] = c.g;
            p[2] = c.r;
        }
    return img;
}

tqv::ImageBuffer picture8(int w, int h) {
    tqv::ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), 8, true, true);
    img.format = std::uint8_t(img.format | tqv::kFormatPalette);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.pixels[std::size_t(y) * img.stride + std::size_t(x)] = std::uint8_t(10 + pictureIndex(x, y, w, h));
    for (int k = 0; k < 5; ++k) {
        Rgb c = colourOf(k);
        img.palette[3 * (10 + k)] = c.b;
        img.palette[3 * (10 + k) + 1] = c.g;
        img.palette[3 * (10 + k) + 2] = c.r;
    }
    return img;
}

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// The Windows 3.0 BMP of a 24-bit or palette 8-bit image: file header,
// BITMAPINFOHEADER, colour table, bottom-up rows padded to 4 bytes.
Bytes expectedBmp(const tqv::ImageBuffer& img) {
    const int bpp = img.bpp();
    const std::uint32_t stride = (std::uint32_t(img.width) * std::uint32_t(bpp) + 31) / 32 * 4;
    const std::uint32_t table = bpp == 8 ? 1024 : 0;
    const std::uint32_t bits = stride * img.height;
    Bytes b;
    b.push_back('B');
    b.push_back('M');
    put32(b, 14 + 40 + table + bits);
    put32(b, 0);
    put32(b, 14 + 40 + table);
    put32(b, 40);
    put32(b, img.width);
    put32(b, img.height);
    put16(b, 1);
    put16(b, std::uint32_t(bpp));
    put32(b, 0);
    put32(b, bits);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    put32(b, 0);
    for (std::uint32_t k = 0; k < table / 4; ++k) {
        b.push_back(img.palette[3 * k]);
        b.push_back(img.palette[3 * k + 1]);
        b.push_back(img.palette[3 * k + 2]);
        b.push_back(0);
    }
    const std::size_t rowBytes = std::size_t(img.width) * std::size_t(bpp / 8);
    for (int y = img.height - 1; y >= 0; --y) {
        const std::uint8_t* row = &img.pixels[std::size_t(y) * img.stride];
        b.insert(b.end(), row, row + rowBytes);
        b.insert(b.end(), stride - rowBytes, 0);
    }
    return b;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) std::perror(path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_wine_fixtures DIRECTORY\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const tqv::ImageBuffer images[3] = {picture24(100, 50), picture8(16, 16), picture8(1200, 900)};
    bool ok = true;

    tqv::ArchiveWriter one;
    one.storedImage(images[0]);
    ok = writeFile(dir + "one.tqv", one.bytes()) && ok;

    tqv::ArchiveWriter pics;
    for (const auto& img : images) pics.storedImage(img);
    ok = writeFile(dir + "pics.tqv", pics.bytes()) && ok;
    for (int i = 0; i < 3; ++i) ok = writeFile(dir + "pics." + std::to_string(i + 1) + ".bmp", expectedBmp(images[i])) && ok;

    tqv::ArchiveWriter swapped;
    swapped.storedImage(images[1]);
    swapped.storedImage(images[0]);
    ok = writeFile(dir + "swapped.tqv", swapped.bytes()) && ok;

    tqv::ArchiveWriter bad;
    bad.storedImage(images[1]);
    bad.raw({'J', 'U', 'N', 'K'});
    ok = writeFile(dir + "bad.tqv", bad.bytes()) && ok;

    tqv::ArchiveWriter empty;
    empty.skipBlock({'n', 'o', 'n', 'e'});
    ok = writeFile(dir + "empty.tqv", empty.bytes()) && ok;

    tqv::ArchiveWriter cut;
    cut.storedImage(images[0]);
    Bytes cutBytes = cut.take();
    cutBytes.erase(cutBytes.end() - 100, cutBytes.end());
    ok = writeFile(dir + "short.tqv", cutBytes) && ok;

    tqv::ArchiveWriter zero;
    zero.storedImage(picture24(40, 0));
    ok = writeFile(dir + "zero.tqv", zero.bytes()) && ok;

    return ok ? 0 : 1;
}
