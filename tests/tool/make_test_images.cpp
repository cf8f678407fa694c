// Writes the input images of the tool's end-to-end tests into a folder:
// PNGs of every kind the tool reads, a BMP, a PGM and a PPM, and a PNG of
// 16 bits per channel that the tool must refuse.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/image_io.h"

using tqv::Picture;

namespace {

// Ends the program when the file cannot be opened or is written short, so callers need no check of
// their own.
void save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// kColour must stay 0: the code below also uses it as the zero byte that clears pixel buffers and
// the BMP.
enum Kind { kColour, kGray, kPalette };

// Only kPalette asks makePicture for a palette and only kGray sets the gray flag; the caller fills
// in pixels and palette entries.
Picture make(int w, int h, int bpp, Kind kind) {
    Picture img = tqv::tool::makePicture(std::uint16_t(w), std::uint16_t(h), bpp, kind == kPalette);
    img.grayscale = kind == kGray;
    return img;
}

}  // namespace

// An 8-bit palette or gray PNG with a tRNS chunk: `trans` (count entries)
// for a palette, the transparent level `count` for gray.
bool writeTrnsPng(const std::string& path, int w, int h, bool isPalette, const png_color* colours,
                  const png_byte* trans, int count, const std::vector<std::uint8_t>& rows) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in any later png call
    // also lands in this branch and releases everything. The null tests come first because
    // png_jmpbuf needs a valid png.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, isPalette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_16 transparentGray{};
    // For gray, `count` carries the transparent level; in the palette case this value is set but
    // not passed on.
    transparentGray.gray = png_uint_16(count);
    if (isPalette) {
        // Four entries are written whatever `count` is, so `colours` must hold at least four.
        png_set_PLTE(png, info, colours, 4);
        png_set_tRNS(png, info, trans, count, nullptr);
    } else {
        png_set_tRNS(png, info, nullptr, 0, &transparentGray);
    }
    // Palette and tRNS have to be set before this call, which writes the chunks that precede the
    // pixel data.
    png_write_info(png, info);
    // Rows are packed at one byte per pixel without padding, so `rows` must hold w * h bytes.
    for (int y = 0; y < h; ++y) png_write_row(png, rows.data() + std::size_t(y) * std::size_t(w));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the file only at the close, so its result decides success.
    return std::fclose(f) == 0;
}

// The folder must already exist, since fopen creates no directories. Exit code 2 means wrong
// usage, 1 a failed write.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_test_images DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int w = 97, h = 61;
    // A photo-like colour image: smooth fields with a little texture.
    Picture rgb = make(w, h, 24, kColour);
    Picture rgba = make(w, h, 32, kColour);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The red wave stays within 28 to 228 and the green one within 30 to 213, so neither
            // wraps; the blue ramp wraps at 256.
            std::uint8_t r = std::uint8_t(128 + 100 * std::sin(x / 9.0 + y / 13.0));
            std::uint8_t g = std::uint8_t(120 + 90 * std::cos(x / 11.0 - y / 7.0) + ((x * y) & 3));
            std::uint8_t b = std::uint8_t((x * 2 + y * 3) & 0xFF);
            std::uint8_t* p = &rgb.pixels[std::size_t(y) * rgb.stride + 3 * x];
            p[0] = b, p[1] = g, p[2] = r;
            std::uint8_t* q = &rgba.pixels[std::size_t(y) * rgba.stride + 4 * x];
            // The left 48 columns are opaque; from there on alpha varies with x, for example 48 *
            // 7 = 336, which wraps to 80.
            q[0] = b, q[1] = g, q[2] = r, q[3] = std::uint8_t(x < w / 2 ? 255 : (x * 7) & 0xFF);
        }
    save(dir + "/rgb.png", tqv::tool::pictureAsPng(rgb));
    save(dir + "/rgba.png", tqv::tool::pictureAsPng(rgba));
    Picture gray = make(w, h, 8, kGray);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) gray.pixels[std::size_t(y) * gray.stride + x] = std::uint8_t((x + 2 * y) ^ (x >> 3));
    save(dir + "/gray.png", tqv::tool::pictureAsPng(gray));
    // A palette graphic of 16 colours, and a 1-bit two-colour scan.
    Picture pal = make(w, h, 4, kPalette);
    for (int k = 0; k < 16; ++k) pal.palette[3 * k] = std::uint8_t(k * 16), pal.palette[3 * k + 1] = std::uint8_t(255 - k * 9),
                                 pal.palette[3 * k + 2] = std::uint8_t(k * k);
    // The loop below ORs half bytes into place, so every byte has to start at zero.
    std::fill(pal.pixels.begin(), pal.pixels.end(), kColour);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Two pixels share a byte, the left one in the high half. At x = 8, y = 5 the index is
            // 1 + 1 = 2, so byte 4 of the row receives 0x20.
            unsigned v = unsigned((x / 7 + y / 5) % 16);
            pal.pixels[std::size_t(y) * pal.stride + x / 2] |= std::uint8_t(x % 2 ? v : v << 4);
        }
    save(dir + "/pal.png", tqv::tool::pictureAsPng(pal));
    Picture scan = make(w, h, 1, kPalette);
    scan.palette = {0, 0, 0, 255, 255, 255};
    std::fill(scan.pixels.begin(), scan.pixels.end(), kColour);
    // Eight pixels share a byte, the leftmost in the top bit. The 97 pixels of a row need 13
    // bytes, of which the last uses one bit.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (((x / 4) ^ (y / 3)) & 1) scan.pixels[std::size_t(y) * scan.stride + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    save(dir + "/scan.png", tqv::tool::pictureAsPng(scan));
    // The same colour image as PPM and as a 24-bit BMP, the gray one as PGM.
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<std::uint8_t> ppmBytes(ppm.begin(), ppm.end());
    // PPM wants red first, so the three bytes are reversed. The running index skips no padding and
    // relies on a stride of exactly 3 * w.
    for (int i = 0; i < w * h; ++i) ppmBytes.insert(ppmBytes.end(), {rgb.pixels[3 * i + 2], rgb.pixels[3 * i + 1], rgb.pixels[3 * i]});
    save(dir + "/rgb.ppm", ppmBytes);
    // The comment line in the header makes the reader prove that it skips comments.
    std::string pgm = "P5\n# gray\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<std::uint8_t> pgmBytes(pgm.begin(), pgm.end());
    // Copies the whole buffer, which is right only while the gray stride equals w.
    pgmBytes.insert(pgmBytes.end(), gray.pixels.begin(), gray.pixels.end());
    save(dir + "/gray.pgm", pgmBytes);
    // BMP rows are padded to a multiple of four bytes: 97 * 3 = 291 becomes 292.
    const std::uint32_t row = (std::uint32_t(w) * 3 + 3) & ~3u;
    // Header fields not set below, such as the compression, and the row padding keep this zero.
    std::vector<std::uint8_t> bmp(54 + row * h, kColour);
    auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) bmp[at + i] = std::uint8_t(v >> (8 * i)); };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, std::uint32_t(bmp.size()));
    // The pixels start after the 14-byte file header and the 40-byte info header.
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    bmp[26] = 1, bmp[28] = 24;
    // A positive height means bottom-up rows, so image row 0 goes to the last row of the file.
    for (int y = 0; y < h; ++y)
        std::copy_n(&rgb.pixels[std::size_t(y) * rgb.stride], 3 * w, &bmp[54 + row * std::size_t(h - 1 - y)]);
    save(dir + "/rgb.bmp", bmp);
    // Transparency through tRNS: a palette PNG with two transparent entries
    // and a gray one with a transparent level, each with the 32-bit image
    // (blue, green, red, alpha) that reading it must give.
    {
        const int tw = 13, th = 7;
        Picture palAlpha = make(tw, th, 32, kColour), grayAlpha = make(tw, th, 32, kColour);
        const png_color colours[4] = {{200, 10, 30}, {0, 128, 255}, {77, 77, 77}, {255, 255, 0}};
        const png_byte palTrans[2] = {0, 90};  // entry 0 transparent, entry 1 partly
        std::vector<std::uint8_t> palRows(std::size_t(tw) * th), grayRows(std::size_t(tw) * th);
        for (int y = 0; y < th; ++y)
            for (int x = 0; x < tw; ++x) {
                const int k = (x + y) % 4;
                // 20x is a multiple of 4, so the test depends on y alone: rows 0 and 4 are wholly
                // level 60. Elsewhere x * 19 is never 60 (57, then 76), so no other pixel turns
                // transparent.
                const std::uint8_t level = std::uint8_t((x * 20 + y * 3) % 4 == 0 ? 60 : x * 19);
                palRows[std::size_t(y) * tw + x] = std::uint8_t(k);
                grayRows[std::size_t(y) * tw + x] = level;
                std::uint8_t* q = &palAlpha.pixels[std::size_t(y) * palAlpha.stride + 4 * x];
                q[0] = colours[k].blue, q[1] = colours[k].green, q[2] = colours[k].red;
                // palTrans covers entries 0 and 1 only; entries beyond a tRNS chunk are opaque.
                q[3] = k < 2 ? palTrans[k] : 255;
                std::uint8_t* g = &grayAlpha.pixels[std::size_t(y) * grayAlpha.stride + 4 * x];
                g[0] = g[1] = g[2] = level;
                // A transparent pixel keeps its gray level in the colour bytes; only its alpha
                // drops to 0.
                g[3] = level == 60 ? 0 : 255;
            }
        if (!writeTrnsPng(dir + "/pal_trns.png", tw, th, true, colours, palTrans, 2, palRows) ||
            !writeTrnsPng(dir + "/gray_trns.png", tw, th, false, nullptr, nullptr, 60, grayRows))
            return 1;
        save(dir + "/pal_trns.expected.png", tqv::tool::pictureAsPng(palAlpha));
        save(dir + "/gray_trns.expected.png", tqv::tool::pictureAsPng(grayAlpha));
    }
    // 16 bits per channel: a valid PNG the format cannot hold.
    {
        std::FILE* f = std::fopen((dir + "/deep16.png").c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (!f || !png || !info || setjmp(png_jmpbuf(png))) return 1;
        png_init_io(png, f);
        png_set_IHDR(png, info, 2, 2, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // PNG stores 16-bit samples high byte first, so this row is the two pixels 0x1234 and
        // 0xABCD, written once for each of the two rows.
        std::uint8_t row[4] = {0x12, 0x34, 0xAB, 0xCD};
        png_write_row(png, row);
        png_write_row(png, row);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    }
    return 0;
}
