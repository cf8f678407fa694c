#include "tools/image_io.h"

#include <png.h>

#include <cstring>
#include <limits>

namespace tqv::tool {
namespace {

[[noreturn]] void fail(const std::string& m) { throw InputError{m}; }

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

void checkSize(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) fail("image has no pixels");
    if (w > 65535 || h > 65535) fail("image larger than 65535 x 65535 pixels");
}

// Puts pixel value v (bpp < 8) at column x of a packed row.
// Pixels below 8 bits fill each byte from the top: pixel i of a byte sits
// at bits 7 - i * bpp down (a 3-bit pair in bits 7-5 and 4-2).
int pixelsPerByte(int bpp) { return bpp == 1 ? 8 : bpp == 2 ? 4 : bpp <= 4 ? 2 : 1; }

void putPacked(std::uint8_t* row, int bpp, std::uint32_t x, unsigned v) {
    const unsigned per = unsigned(pixelsPerByte(bpp));
    const int shift = 8 - bpp * (int(x % per) + 1);
    row[x / per] |= std::uint8_t(v << shift);
}

unsigned getPacked(const std::uint8_t* row, int bpp, std::uint32_t x) {
    const unsigned per = unsigned(pixelsPerByte(bpp));
    const int shift = 8 - bpp * (int(x % per) + 1);
    return (row[x / per] >> shift) & ((1u << bpp) - 1);
}

bool isGrayRamp(const std::uint8_t* bgr, int bpp) {
    for (int k = 0; k < (1 << bpp); ++k) {
        int level = k * (256 >> bpp);
        if (bgr[3 * k] != level || bgr[3 * k + 1] != level || bgr[3 * k + 2] != level) return false;
    }
    return true;
}

// A palette image whose palette is exactly the format's gray ramp is stored
// as a grayscale image: same pixels, no palette bytes.
void preferGray(Picture& img) {
    if (img.hasPalette && isGrayRamp(img.palette.data(), img.bitsPerPixel)) {
        img.hasPalette = false;
        img.grayscale = true;
        img.palette.clear();
    }
}

}  // namespace

Picture makePicture(std::uint16_t width, std::uint16_t height, int bpp, bool palette) {
    Picture p;
    p.width = width;
    p.height = height;
    p.bitsPerPixel = bpp;
    p.hasPalette = palette;
    p.stride = pictureStride(width, bpp);
    p.pixels.assign(std::size_t(p.stride) * height, 0);
    if (palette) p.palette.assign(std::size_t(3) << bpp, 0);
    return p;
}

Picture readBmp(const std::vector<std::uint8_t>& b) {
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') fail("not a BMP file");
    const std::uint32_t offBits = le32(&b[10]);
    const std::uint32_t hdr = le32(&b[14]);
    if (hdr < 40 || 14ull + hdr > b.size()) fail("unsupported BMP header");
    const std::int32_t w = std::int32_t(le32(&b[18]));
    std::int32_t h = std::int32_t(le32(&b[22]));
    const int bits = int(le16(&b[28]));
    const std::uint32_t compression = le32(&b[30]);
    std::uint32_t clrUsed = le32(&b[46]);
    bool topDown = h < 0;
    if (topDown) {
        if (h == std::numeric_limits<std::int32_t>::min()) fail("bad BMP height");
        h = -h;
    }
    if (w <= 0) fail("bad BMP width");
    checkSize(std::uint64_t(w), std::uint64_t(h));
    if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32)))
        fail("compressed BMP files are not supported");
    if (compression == 3) {
        // Bit fields: accept only the layouts the plain formats already have.
        if (14ull + 40 + 12 > b.size()) fail("truncated BMP");
        std::uint32_t r = le32(&b[54]), g = le32(&b[58]), bl = le32(&b[62]);
        bool ok = (bits == 16 && r == 0x7C00 && g == 0x03E0 && bl == 0x001F) ||
                  (bits == 32 && r == 0xFF0000 && g == 0xFF00 && bl == 0xFF);
        if (!ok) fail("BMP bit-field layout not supported (only 5-5-5 and 8-8-8)");
    }
    int bpp;
    switch (bits) {
        case 1: case 4: case 8: bpp = bits; break;
        case 16: bpp = 16; break;
        case 24: bpp = 24; break;
        case 32: bpp = 32; break;
        default: fail("BMP with " + std::to_string(bits) + " bits per pixel is not supported");
    }
    const bool palette = bits <= 8;
    Picture img = makePicture(std::uint16_t(w), std::uint16_t(h), bpp, palette);
    std::fill(img.pixels.begin(), img.pixels.end(), 0);
    if (palette) {
        const std::uint32_t colours = 1u << bits;
        if (clrUsed == 0 || clrUsed > colours) clrUsed = colours;
        const std::uint64_t tab = 14ull + hdr;
        if (tab + 4ull * clrUsed > b.size()) fail("truncated BMP colour table");
        for (std::uint32_t k = 0; k < clrUsed; ++k) {
            img.palette[3 * k] = b[tab + 4 * k];
            img.palette[3 * k + 1] = b[tab + 4 * k + 1];
            img.palette[3 * k + 2] = b[tab + 4 * k + 2];
        }
    }
    const std::uint64_t rowLen = ((std::uint64_t(w) * unsigned(bits) + 31) / 32) * 4;
    if (offBits > b.size() || rowLen * std::uint64_t(h) > b.size() - offBits) fail("truncated BMP pixel data");
    for (std::int32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = &b[offBits + rowLen * std::uint64_t(topDown ? y : h - 1 - y)];
        std::uint8_t* dst = img.pixels.data() + std::size_t(y) * img.stride;
        // Packed rows of 1, 4 and 8 bits are already laid out alike; the
        // other depths are one to four whole bytes per pixel.
        std::memcpy(dst, src, img.stride);
    }
    if (palette) preferGray(img);
    return img;
}

namespace {

struct PngReadState {
    const std::vector<std::uint8_t>* bytes;
    std::size_t pos;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<PngReadState*>(png_get_io_ptr(png));
    if (s->pos + n > s->bytes->size()) png_error(png, "truncated PNG");
    std::memcpy(out, s->bytes->data() + s->pos, n);
    s->pos += n;
}

void pngError(png_structp png, png_const_charp msg) {
    auto* m = static_cast<std::string*>(png_get_error_ptr(png));
    *m = msg;
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

}  // namespace

Picture readPng(const std::vector<std::uint8_t>& bytes) {
    std::string err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
    if (!png) fail("out of memory reading PNG");
    png_infop info = png_create_info_struct(png);
    PngReadState state{&bytes, 0};
    Picture img;
    std::vector<std::uint8_t> rowbuf;
    std::string failure;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fail("bad PNG: " + err);
    }
    png_set_read_fn(png, &state, pngRead);
    png_set_user_limits(png, 65535, 65535);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    if (depth == 16) failure = "PNG with 16 bits per channel is not supported (the format holds 8 bits per channel)";
    else if (w == 0 || h == 0) failure = "image has no pixels";
    if (!failure.empty()) {
        png_destroy_read_struct(&png, &info, nullptr);
        fail(failure);
    }
    int bpp;
    bool palette = false, gray = false;
    switch (type) {
        case PNG_COLOR_TYPE_GRAY: bpp = depth; gray = true; break;
        case PNG_COLOR_TYPE_PALETTE: bpp = depth; palette = true; break;
        case PNG_COLOR_TYPE_RGB: bpp = 24; png_set_bgr(png); break;
        case PNG_COLOR_TYPE_RGB_ALPHA: bpp = 32; png_set_bgr(png); break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: bpp = 32; png_set_gray_to_rgb(png); png_set_bgr(png); break;
        default: bpp = 0;
    }
    if (bpp == 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        fail("unsupported PNG colour type");
    }
    // A transparent colour or transparent palette entries (tRNS) become an
    // alpha channel: such images are kept as 32-bit blue, green, red, alpha,
    // so that no transparency is lost.
    if (png_get_valid(png, info, PNG_INFO_tRNS) && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_PALETTE ||
                                                   type == PNG_COLOR_TYPE_RGB)) {
        png_set_expand(png);
        png_set_tRNS_to_alpha(png);
        if (type == PNG_COLOR_TYPE_GRAY) png_set_gray_to_rgb(png);
        if (type != PNG_COLOR_TYPE_RGB) png_set_bgr(png);
        bpp = 32;
        gray = palette = false;
    }
    // PNG's gray levels of depths 1, 2 and 4 are k * 255 / (2^d - 1), the
    // archive's gray ramp is k * 256 / 2^d: keep the exact levels by storing
    // such images with a palette that holds PNG's ramp.
    const bool grayAsPalette = gray && depth < 8;
    if (grayAsPalette) {
        gray = false;
        palette = true;
    }
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    img = makePicture(std::uint16_t(w), std::uint16_t(h), bpp, palette);
    img.grayscale = gray;
    if (grayAsPalette) {
        const int top = (1 << bpp) - 1;
        for (int k = 0; k <= top; ++k)
            for (int c = 0; c < 3; ++c) img.palette[3 * k + c] = std::uint8_t(k * 255 / top);
    } else if (palette) {
        png_colorp pal = nullptr;
        int n = 0;
        png_get_PLTE(png, info, &pal, &n);
        for (int k = 0; k < n && k < (1 << bpp); ++k) {
            img.palette[3 * k] = pal[k].blue;
            img.palette[3 * k + 1] = pal[k].green;
            img.palette[3 * k + 2] = pal[k].red;
        }
    }
    const std::size_t rowbytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows(h);
    rowbuf.assign(rowbytes * h, 0);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = rowbuf.data() + rowbytes * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    for (png_uint_32 y = 0; y < h; ++y)
        std::memcpy(img.pixels.data() + std::size_t(y) * img.stride, rows[y], img.stride);
    if (palette) preferGray(img);
    return img;
}

Picture readPnm(const std::vector<std::uint8_t>& b) {
    std::size_t pos = 2;
    auto skipSpace = [&] {
        for (;;) {
            while (pos < b.size() && std::isspace(b[pos])) ++pos;
            if (pos < b.size() && b[pos] == '#') {
                while (pos < b.size() && b[pos] != '\n') ++pos;
            } else {
                return;
            }
        }
    };
    auto number = [&]() -> std::uint64_t {
        skipSpace();
        if (pos >= b.size() || !std::isdigit(b[pos])) fail("bad PGM/PPM header");
        std::uint64_t v = 0;
        while (pos < b.size() && std::isdigit(b[pos])) {
            v = v * 10 + unsigned(b[pos++] - '0');
            if (v > 1u << 20) fail("bad PGM/PPM header");
        }
        return v;
    };
    if (b.size() < 3 || b[0] != 'P' || (b[1] != '5' && b[1] != '6')) fail("not a binary PGM/PPM file");
    const bool colour = b[1] == '6';
    std::uint64_t w = number(), h = number(), maxval = number();
    if (maxval == 0 || maxval > 255) fail("PGM/PPM with more than 8 bits per sample is not supported");
    checkSize(w, h);
    ++pos;  // the single white-space byte before the raster
    const std::uint64_t need = w * h * (colour ? 3 : 1);
    if (pos > b.size() || b.size() - pos < need) fail("truncated PGM/PPM raster");
    Picture img = makePicture(std::uint16_t(w), std::uint16_t(h), colour ? 24 : 8, false);
    const std::uint8_t* src = b.data() + pos;
    if (colour) {
        for (std::size_t i = 0; i < std::size_t(w * h); ++i) {
            img.pixels[3 * i] = src[3 * i + 2];
            img.pixels[3 * i + 1] = src[3 * i + 1];
            img.pixels[3 * i + 2] = src[3 * i];
        }
    } else {
        std::memcpy(img.pixels.data(), src, std::size_t(need));
        // Samples keep their values (a maxval below 255 shows darker).
        img.grayscale = true;
    }
    return img;
}

Picture readImageFile(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return readPng(bytes);
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return readBmp(bytes);
    if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6')) return readPnm(bytes);
    fail("unknown image format (expected BMP, PNG, PGM or PPM)");
}

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void pngFlush(png_structp) {}

}  // namespace

std::vector<std::uint8_t> writePng(const Picture& img) {
    const int bpp = img.bitsPerPixel;
    const std::uint32_t w = img.width, h = img.height;
    if (w == 0 || h == 0) fail("an image without pixels cannot be written as PNG");
    int type, depth = 8, channels;
    if (bpp <= 8 && img.hasPalette) {
        type = PNG_COLOR_TYPE_PALETTE;
        channels = 1;
        depth = (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8) ? bpp : 8;
    } else if (bpp <= 8 && img.grayscale) {
        type = PNG_COLOR_TYPE_GRAY;
        channels = 1;
    } else if (bpp <= 8) {
        // Neither palette nor gray: the viewer shows the last palette seen;
        // without one here, keep the indices as an 8-bit gray image.
        type = PNG_COLOR_TYPE_GRAY;
        channels = 1;
    } else if (bpp == 32) {
        type = PNG_COLOR_TYPE_RGB_ALPHA;
        channels = 4;
    } else {
        type = PNG_COLOR_TYPE_RGB;
        channels = 3;
    }
    // Rows in PNG order (RGB), built from the archive layout.
    std::vector<std::uint8_t> rows;
    const std::size_t rowLen = type == PNG_COLOR_TYPE_PALETTE ? (std::size_t(w) * unsigned(depth) + 7) / 8
                                                              : std::size_t(w) * unsigned(channels);
    rows.assign(rowLen * h, 0);
    const int cc = (bpp + 7) / 8;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = img.pixels.data() + std::size_t(y) * img.stride;
        std::uint8_t* dst = rows.data() + rowLen * y;
        for (std::uint32_t x = 0; x < w; ++x) {
            if (bpp <= 8) {
                unsigned v = bpp == 8 ? src[x] : getPacked(src, bpp, x);
                if (type == PNG_COLOR_TYPE_PALETTE) {
                    if (depth == 8) dst[x] = std::uint8_t(v);
                    else putPacked(dst, depth, x, v);
                } else if (img.grayscale) {
                    dst[x] = std::uint8_t(v * (256u >> bpp));
                } else {
                    dst[x] = std::uint8_t(v);
                }
            } else if (bpp == 15 || bpp == 16) {
                unsigned v = le16(src + 2 * x);
                dst[3 * x] = std::uint8_t((v >> 7) & 0xF8);
                dst[3 * x + 1] = std::uint8_t((v >> 2) & 0xF8);
                dst[3 * x + 2] = std::uint8_t((v << 3) & 0xFF);
            } else {
                const std::uint8_t* p = src + std::size_t(x) * unsigned(cc);
                dst[channels * x] = cc >= 3 ? p[2] : p[0];
                dst[channels * x + 1] = cc >= 2 ? p[1] : p[0];
                dst[channels * x + 2] = p[0];
                if (channels == 4) dst[4 * x + 3] = p[3];
            }
        }
    }
    std::vector<std::uint8_t> out;
    std::string err;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
    if (!png) fail("out of memory writing PNG");
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fail("cannot write PNG: " + err);
    }
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal;
    if (type == PNG_COLOR_TYPE_PALETTE) {
        pal.resize(std::size_t(1) << depth);
        for (std::size_t k = 0; k < pal.size(); ++k) {
            if (k < (std::size_t(1) << bpp)) {
                pal[k].blue = img.palette[3 * k];
                pal[k].green = img.palette[3 * k + 1];
                pal[k].red = img.palette[3 * k + 2];
            } else {
                pal[k] = png_color{0, 0, 0};
            }
        }
        png_set_PLTE(png, info, pal.data(), int(pal.size()));
    }
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rows.data() + rowLen * y);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace tqv::tool
