// What the corpus and match benchmarks share: the pixels every coder takes
// (8-bit samples, gray or RGB, rows packed; two-colour images hold 0 and 255),
// reading them from PNM and PNG files, PNG as the peer coder, medians, and the
// green-first channel plan.
#pragma once

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "payload/method_search.h"
#include "payload/payload.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// px holds the rows one after another without padding, width x height x channels bytes. Two-colour
// images keep one byte per pixel here too, so 16 x 2 pixels are 32 raw bytes.
struct Pixels {
    std::string name, cls;
    int width = 0, height = 0, channels = 1;
    bool bilevel = false;  // samples 0 and 255 only
    Bytes px;
    std::size_t rawBytes() const { return px.size(); }
};

inline bool readFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// Binary PBM (P4), PGM (P5) or PPM (P6), maxval 255.
inline bool decodePnm(const Bytes& b, Pixels& img) {
    // Starts behind the two magic bytes; nothing is read at pos until the size and magic test
    // below has passed.
    std::size_t pos = 2;
    // Reads the next decimal header field, skipping whitespace and '#' comments in front of it;
    // false when no digit follows. It stops on the first byte after the number.
    auto number = [&](int& v) {
        while (pos < b.size() && (std::isspace(b[pos]) || b[pos] == '#')) {
            if (b[pos] == '#')
                while (pos < b.size() && b[pos] != '\n') ++pos;
            else
                ++pos;
        }
        v = 0;
        bool any = false;
        while (pos < b.size() && std::isdigit(b[pos])) v = v * 10 + (b[pos++] - '0'), any = true;
        return any;
    };
    if (b.size() < 3 || b[0] != 'P' || b[1] < '4' || b[1] > '6') return false;
    const char kind = char(b[1]);
    // A P4 header has no maxval field, so the 1 set here stays and satisfies the test below.
    int maxval = 1;
    if (!number(img.width) || !number(img.height) || (kind != '4' && !number(maxval)) || maxval != (kind == '4' ? 1 : 255))
        return false;
    // Exactly one whitespace byte ends the header. Skipping more could swallow samples that happen
    // to have the value of a space.
    ++pos;
    img.channels = kind == '6' ? 3 : 1;
    img.px.resize(std::size_t(img.width) * img.height * img.channels);
    if (kind == '4') {
        // PBM rows are padded to whole bytes: width 20 takes (20 + 7) / 8 = 3 bytes.
        const std::size_t rowBytes = (std::size_t(img.width) + 7) / 8;
        if (b.size() - pos < rowBytes * img.height) return false;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                // The leftmost pixel is the highest bit and a set bit is black: x = 10 reads byte
                // 1, shifted by 7 - 2 = 5.
                const bool black = (b[pos + y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
                img.px[std::size_t(y) * img.width + x] = black ? 0 : 255;
            }
        img.bilevel = true;
        return true;
    }
    if (b.size() - pos < img.px.size()) return false;
    std::memcpy(img.px.data(), b.data() + pos, img.px.size());
    return true;
}

// Any PNG as 8-bit gray or RGB; alpha is composited onto white.
inline bool decodePngFile(const Bytes& b, Pixels& img) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, b.data(), b.size())) return false;
    // The file's own format has to be read before the next line overwrites it with the requested
    // one, which PNG_IMAGE_SIZE then uses.
    const bool colour = (pi.format & PNG_FORMAT_FLAG_COLOR) != 0;
    pi.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    img.width = int(pi.width);
    img.height = int(pi.height);
    img.channels = colour ? 3 : 1;
    img.px.resize(PNG_IMAGE_SIZE(pi));
    png_color white{255, 255, 255};
    return png_image_finish_read(&pi, &white, img.px.data(), 0, nullptr) != 0;
}

// A PNM or PNG file.
inline bool decodeImageFile(const Bytes& file, Pixels& img) {
    // A PNG signature starts with byte 0x89, so a first byte of 'P' is enough to tell the kinds
    // apart.
    return file.size() > 2 && file[0] == 'P' ? decodePnm(file, img) : decodePngFile(file, img);
}

// Sorts its own copy; v must not be empty. An even count averages the middle two: 1, 2, 4, 9 gives
// 3.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ---- PNG as the peer: libpng, compression level 9, two-colour images as 1-bit gray

inline void pngWriteToVector(png_structp png, png_bytep data, png_size_t n) {
    // The pointer is the output vector given to png_set_write_fn; libpng calls this once per
    // piece, so each piece is appended.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

inline bool pngEncode(const Pixels& img, Bytes& out) {
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, where setjmp then returns nonzero.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, pngWriteToVector, nullptr);
    png_set_compression_level(png, 9);
    const int depth = img.bilevel ? 1 : 8;
    png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height), depth,
                 img.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t rowBytes = std::size_t(img.width) * img.channels;
    Bytes row(rowBytes);
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* src = img.px.data() + y * rowBytes;
        if (depth == 1) {
            // The row buffer is reused and bits are only OR-ed in, so the bits of the row before
            // must be cleared.
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < img.width; ++x)
                if (src[x]) row[std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x % 8));
        } else {
            std::memcpy(row.data(), src, rowBytes);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Only the channel count is taken from img. A 1-bit PNG comes back as 8-bit samples 0 and 255,
// because the requested format makes libpng expand it.
inline bool pngDecode(const Pixels& img, const Bytes& coded, Bytes& out) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, coded.data(), coded.size())) return false;
    pi.format = img.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    out.resize(PNG_IMAGE_SIZE(pi));
    return png_image_finish_read(&pi, nullptr, out.data(), 0, nullptr) != 0;
}

// The encoder's green-first plan, so that the benchmarks measure what it writes.
using tqv::greenFirst;
using tqv::withPlan;

}  // namespace bench
