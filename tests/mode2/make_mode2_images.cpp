// Writes the inputs of the mode-2 end-to-end test into a folder: for each
// case NAME an input image NAME.pgm (gray), NAME.bmp (24 and 32 bits) or
// NAME.png (RGB with a transparent colour, read as 32 bits), and
// NAME_stored.tqv, an archive holding the same pixels uncompressed, whose
// extraction is the reference for the mode-2 archive of the same image.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "tests/mode2_wide_predictions.h"

namespace {

// Generates synthetic pictures and writes each one twice from the same ImageBuffer: as an ordinary
// image file and as a stored archive. main runs the table of cases through picture, inputFile and
// write, then adds one PNG case built from shared constant arrays. The first failed write ends the
// run with status 1, leaving the files already written in place.
tqv::ImageBuffer picture(int w, int h, int bpp, unsigned seed) {
    tqv::ImageBuffer img = tqv::createImage(std::uint16_t(w), std::uint16_t(h), bpp, false, true);
    if (bpp == 8) img.format = std::uint8_t(img.format | tqv::kFormatGray);
    std::mt19937 rng(seed);
    const int channels = bpp / 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // The wave and noise stay within 30 to 218. The noise is drawn even for pixels the
                // next line overwrites, so the random sequence does not depend on the block
                // pattern.
                double v = 120 + 90 * std::sin(x * 0.05 + c) * std::cos(y * 0.04 - c) + int(rng() % 9);
                // Flat blocks 11 wide and 7 high replace the texture with one value per channel:
                // 30, 100, 170 and 240. They put hard edges into the picture.
                if ((x / 11 + y / 7) % 6 == 0) v = 30 + 70 * c;
                img.pixels[std::size_t(y) * img.stride + std::size_t(x * channels + c)] =
                    std::uint8_t(std::lround(std::fmin(255, std::fmax(0, v))));
            }
    return img;
}

// Appends the low n bytes of v, lowest first, as BMP fields require: 54 in four bytes becomes 54,
// 0, 0, 0.
void put(std::vector<std::uint8_t>& b, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// Gray images as binary PGM, colour images as bottom-up BMP (blue, green, red[, fourth byte]).
std::vector<std::uint8_t> inputFile(const tqv::ImageBuffer& img) {
    std::vector<std::uint8_t> b;
    if (img.bpp() == 8) {
        const std::string head = "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
        b.assign(head.begin(), head.end());
        // Only width bytes are taken from each stride, because PGM rows have no padding.
        for (int y = 0; y < img.height; ++y)
            b.insert(b.end(), img.pixels.begin() + std::ptrdiff_t(y * img.stride),
                     img.pixels.begin() + std::ptrdiff_t(y * img.stride + img.width));
        return b;
    }
    const int bytesPerPixel = img.bpp() / 8;
    // BMP rows are rounded up to a multiple of four bytes: 97 pixels of 24 bits take 291 bytes and
    // become 292.
    const std::uint32_t row = (std::uint32_t(img.width) * bytesPerPixel + 3) & ~3u;
    b = {'B', 'M'};
    // The pixels start after 54 header bytes, 14 for the file header and 40 for the info header,
    // so the total size and the offset below must agree.
    put(b, 54 + row * img.height, 4);
    put(b, 0, 4);
    put(b, 54, 4);
    put(b, 40, 4);
    put(b, img.width, 4);
    put(b, img.height, 4);
    put(b, 1, 2);
    put(b, std::uint32_t(img.bpp()), 2);
    put(b, 0, 4);
    put(b, row * img.height, 4);
    put(b, 2835, 4);
    put(b, 2835, 4);
    put(b, 0, 4);
    put(b, 0, 4);
    // The positive height in the header declares bottom-up order, so the last row goes out first.
    for (int y = img.height - 1; y >= 0; --y) {
        const std::uint8_t* p = img.pixels.data() + std::size_t(y) * img.stride;
        b.insert(b.end(), p, p + std::size_t(img.width) * bytesPerPixel);
        b.resize(b.size() + (row - std::uint32_t(img.width) * bytesPerPixel), 0);
    }
    return b;
}

// An 8-bit RGB PNG (rows top to bottom, red, green, blue) whose tRNS chunk
// makes one colour transparent.
bool writeRgbPngWithTransparentColour(const std::string& path, const std::uint8_t* rgb, int w, int h,
                                      const std::uint8_t* transparent) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A libpng error jumps back here with a nonzero value, which makes ok false and leads past the
    // writing block to the shared cleanup.
    bool ok = png && info && !setjmp(png_jmpbuf(png));
    if (ok) {
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color_16 colour{};
        colour.red = transparent[0];
        colour.green = transparent[1];
        colour.blue = transparent[2];
        // The transparent colour has to be set before png_write_info, since that call writes the
        // chunks that precede the pixel data.
        png_set_tRNS(png, info, nullptr, 0, &colour);
        png_write_info(png, info);
        for (int y = 0; y < h; ++y) png_write_row(png, rgb + std::size_t(y) * std::size_t(w) * 3);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    // fclose comes first in the condition so that the file is closed even after an error, and its
    // result catches data that failed to flush.
    return std::fclose(f) == 0 && ok;
}

bool write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_mode2_images FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Widths of 1 to 3 and a height of 1 exercise pixels with few or no neighbours. The narrow
    // 24-bit cases also need row padding: one pixel fills 3 of 4 bytes.
    const struct {
        const char* name;
        int w, h, bpp;
    } cases[] = {
        {"gray_large", 300, 200, 8}, {"gray_h1", 50, 1, 8},   {"gray_w1", 1, 20, 8},  {"gray_w2", 2, 15, 8},
        {"gray_w3", 3, 12, 8},       {"rgb24", 97, 61, 24},   {"rgb24_w1", 1, 9, 24}, {"rgb24_w2", 2, 7, 24},
        {"rgb32", 64, 40, 32},       {"rgb32_w3", 3, 5, 32},
    };
    // Seeds follow table order, so inserting a case changes the noise of every table case after
    // it.
    unsigned seed = 1;
    for (const auto& c : cases) {
        const tqv::ImageBuffer img = picture(c.w, c.h, c.bpp, seed++);
        const std::string ext = c.bpp == 8 ? ".pgm" : ".bmp";
        tqv::ArchiveWriter w;
        w.storedImage(img);
        if (!write(dir + "/" + c.name + ext, inputFile(img)) || !write(dir + "/" + c.name + "_stored.tqv", w.bytes())) {
            std::perror(c.name);
            return 1;
        }
        std::printf("%s%s\n", c.name, ext.c_str());
    }
    // An image whose float predictions go beyond 2^24 (to about 4.7e7).
    namespace w = tqv::mode2test;
    tqv::ArchiveWriter stored;
    // The archive and the PNG below take the same colour array and transparent colour, so they
    // must keep using the same constants to describe one image.
    stored.storedImage(w::withAlpha(w::kBeyond24Rgb, w::kBeyond24Transparent));
    if (!writeRgbPngWithTransparentColour(dir + "/rgb_trns.png", w::kBeyond24Rgb, w::kWidth, w::kHeight,
                                          w::kBeyond24Transparent) ||
        !write(dir + "/rgb_trns_stored.tqv", stored.bytes())) {
        std::perror("rgb_trns");
        return 1;
    }
    std::printf("rgb_trns.png\n");
    return 0;
}
