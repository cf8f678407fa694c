#include "tools/image_io.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <new>

namespace tqv::tool {
namespace {

[[noreturn]] void fail(const std::string& m) { throw InputError{InputError::BadInput, m}; }

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

void checkSize(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) fail("image has no pixels");
    if (w > 65535 || h > 65535) fail("image larger than 65535 x 65535 pixels");
}

// Refuses an image whose pixel area and palette would pass the memory cap.
void checkCap(std::uint64_t bytes, std::uint64_t cap) {
    if (bytes > cap)
        throw InputError{InputError::OutOfMemory, "Out of memory! (the image needs " + std::to_string(bytes) +
                                                      " bytes, the memory cap is " + std::to_string(cap) + ")"};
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

// A source with the bytes already taken from it for the format's signature
// put back in front.
class Input {
public:
    Input(ByteSource& source, const std::uint8_t* head, std::size_t n) : source_(source), head_(head, head + n) {}
    std::size_t read(void* dst, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(dst);
        const std::size_t k = std::min(n, head_.size() - at_);
        if (k) std::memcpy(p, head_.data() + at_, k);
        at_ += k;
        return k + (n > k ? source_.read(p + k, n - k) : 0);
    }
    void readExact(void* dst, std::size_t n, const char* what) {
        if (read(dst, n) != n) fail(std::string("truncated ") + what);
    }
    int get() {
        std::uint8_t c;
        return read(&c, 1) == 1 ? c : -1;
    }
    bool skip(std::uint64_t n) {
        const std::size_t k = std::size_t(std::min<std::uint64_t>(n, head_.size() - at_));
        at_ += k;
        return source_.skip(n - k);
    }
    std::uint64_t position() const { return source_.position() - (head_.size() - at_); }
    // Bytes left, where the source knows.
    std::optional<std::uint64_t> remaining() const {
        const auto r = source_.remaining();
        if (!r) return std::nullopt;
        return *r + (head_.size() - at_);
    }
    // False only where the source is known to hold fewer than n bytes.
    bool mayHold(std::uint64_t n) const {
        const auto r = remaining();
        return !r || *r >= n;
    }

private:
    ByteSource& source_;
    std::vector<std::uint8_t> head_;
    std::size_t at_ = 0;
};

// The rows of a picture as they are read, top to bottom or in any order
// (`row(y)`). Where the source is known to hold every row the pixel area is
// made whole at once; otherwise it grows with the rows in the order they
// arrive (`next()`), so a header that promises more than comes costs only
// what came.
class RowStore {
public:
    RowStore(Picture& p, bool whole) : p_(p), total_(std::size_t(p.stride) * p.height) {
        if (whole) p_.pixels.assign(total_, 0);
    }
    // The next row in arrival order.
    std::uint8_t* next() {
        const std::size_t need = std::size_t(rows_ + 1) * p_.stride;
        if (need > p_.pixels.size()) {
            // Doubling, never beyond the whole area.
            const std::size_t size = std::min(total_, std::max({need, 2 * p_.pixels.size(), std::size_t(1) << 20}));
            p_.pixels.reserve(size);
            p_.pixels.resize(size, 0);
        }
        return p_.pixels.data() + std::size_t(rows_++) * p_.stride;
    }
    std::size_t arrived() const { return rows_; }

private:
    Picture& p_;
    std::size_t total_;
    std::uint32_t rows_ = 0;
};

// Rows that arrived bottom row first, put top to bottom.
void flipRows(Picture& p) {
    std::vector<std::uint8_t> tmp(p.stride);
    for (std::uint32_t a = 0, b = p.height ? p.height - 1u : 0; a < b; ++a, --b) {
        std::uint8_t* ra = p.pixels.data() + std::size_t(a) * p.stride;
        std::uint8_t* rb = p.pixels.data() + std::size_t(b) * p.stride;
        std::memcpy(tmp.data(), ra, p.stride);
        std::memcpy(ra, rb, p.stride);
        std::memcpy(rb, tmp.data(), p.stride);
    }
}

std::uint64_t pictureBytes(std::uint32_t w, std::uint32_t h, int bpp, bool palette) {
    return std::uint64_t(pictureStride(std::uint16_t(w), bpp)) * h + (palette ? std::uint64_t(3) << bpp : 0);
}

// ---- BMP ---------------------------------------------------------------------

Picture readBmp(Input& in, std::uint64_t cap) {
    std::uint8_t fileHead[18];
    in.readExact(fileHead, 18, "BMP header");
    if (fileHead[0] != 'B' || fileHead[1] != 'M') fail("not a BMP file");
    const std::uint32_t offBits = le32(fileHead + 10);
    const std::uint32_t hdr = le32(fileHead + 14);
    // Info headers are 40 to 124 bytes (BITMAPINFOHEADER to BITMAPV5HEADER).
    if (hdr < 40 || hdr > 1024) fail("unsupported BMP header");
    std::vector<std::uint8_t> h(hdr + 12, 0);  // the header, and bit-field masks after a 40-byte one
    std::memcpy(h.data(), fileHead + 14, 4);
    in.readExact(h.data() + 4, hdr - 4, "BMP header");
    const std::int32_t w = std::int32_t(le32(&h[4]));
    std::int32_t height = std::int32_t(le32(&h[8]));
    const int bits = int(le16(&h[14]));
    const std::uint32_t compression = le32(&h[16]);
    std::uint32_t clrUsed = le32(&h[32]);
    const bool topDown = height < 0;
    if (topDown) {
        if (height == std::numeric_limits<std::int32_t>::min()) fail("bad BMP height");
        height = -height;
    }
    if (w <= 0) fail("bad BMP width");
    checkSize(std::uint64_t(w), std::uint64_t(height));
    if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32)))
        fail("compressed BMP files are not supported");
    std::uint64_t tablePos = 14ull + hdr;
    if (compression == 3) {
        // Bit fields: accept only the layouts the plain formats already have.
        if (hdr == 40) {
            in.readExact(h.data() + 40, 12, "BMP");
            tablePos += 12;
        }
        const std::uint32_t r = le32(&h[40]), g = le32(&h[44]), bl = le32(&h[48]);
        const bool ok = (bits == 16 && r == 0x7C00 && g == 0x03E0 && bl == 0x001F) ||
                        (bits == 32 && r == 0xFF0000 && g == 0xFF00 && bl == 0xFF);
        if (!ok) fail("BMP bit-field layout not supported (only 5-5-5 and 8-8-8)");
    }
    switch (bits) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: fail("BMP with " + std::to_string(bits) + " bits per pixel is not supported");
    }
    const bool palette = bits <= 8;
    const std::uint32_t rows = std::uint32_t(height);
    const std::uint64_t rowLen = ((std::uint64_t(w) * unsigned(bits) + 31) / 32) * 4;
    if (offBits < tablePos) fail("BMP pixel data overlaps its header");
    // Pixels the file cannot hold are refused before the area is made.
    if (!in.mayHold(offBits - in.position() + rowLen * rows)) fail("truncated BMP pixel data");
    checkCap(pictureBytes(std::uint32_t(w), rows, bits, palette), cap);
    Picture img;
    img.width = std::uint16_t(w);
    img.height = std::uint16_t(rows);
    img.bitsPerPixel = bits;
    img.hasPalette = palette;
    img.stride = pictureStride(img.width, bits);
    if (palette) {
        img.palette.assign(std::size_t(3) << bits, 0);
        const std::uint32_t colours = 1u << bits;
        if (clrUsed == 0 || clrUsed > colours) clrUsed = colours;
        // Only the entries before the pixel data belong to the table.
        clrUsed = std::uint32_t(std::min<std::uint64_t>(clrUsed, (offBits - tablePos) / 4));
        std::vector<std::uint8_t> table(4 * std::size_t(clrUsed));
        in.readExact(table.data(), table.size(), "BMP colour table");
        for (std::uint32_t k = 0; k < clrUsed; ++k) std::memcpy(&img.palette[3 * k], &table[4 * k], 3);
    }
    if (!in.skip(offBits - in.position())) fail("truncated BMP pixel data");
    // Packed rows of 1, 4 and 8 bits are already laid out alike; the other
    // depths are one to four whole bytes per pixel.
    RowStore store(img, in.mayHold(rowLen * rows) && in.remaining().has_value());
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowLen));
    for (std::uint32_t y = 0; y < rows; ++y) {
        in.readExact(row.data(), row.size(), "BMP pixel data");
        std::memcpy(store.next(), row.data(), img.stride);
    }
    if (!topDown) flipRows(img);
    if (palette) preferGray(img);
    return img;
}

// ---- PNG ---------------------------------------------------------------------
//
// libpng reports errors by longjmp. Every libpng call that can fail runs in
// a small function of its own behind setjmp, whose frame holds nothing with
// a destructor, so the jump skips none; the C++ objects live in the caller.

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Input* in = nullptr;
    std::string error;          // libpng's message
    std::optional<InputError> readError;  // the source's, which ends the read
    ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

void pngError(png_structp png, png_const_charp msg) {
    auto* m = static_cast<std::string*>(png_get_error_ptr(png));
    m->assign(msg);
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    std::size_t got = 0;
    try {
        got = r->in->read(out, n);
    } catch (const InputError& e) {
        r->readError = e;
    } catch (...) {
        r->readError = InputError{InputError::OutOfMemory, "Out of memory!"};
    }
    if (got < n) png_error(png, "truncated PNG");
}

bool pngReadInfo(PngRead& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_info(r.png, r.info);
    return true;
}
bool pngUpdateInfo(PngRead& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_update_info(r.png, r.info);
    return true;
}
bool pngReadRow(PngRead& r, png_bytep row) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_row(r.png, row, nullptr);
    return true;
}
bool pngReadEnd(PngRead& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_end(r.png, nullptr);
    return true;
}

[[noreturn]] void pngFailed(const PngRead& r) {
    if (r.readError) throw *r.readError;
    fail("bad PNG: " + r.error);
}

// Deflate codes at most 1032 bytes per byte of its stream.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

Picture readPng(Input& in, std::uint64_t cap, bool reduceDepth, bool* reduced) {
    PngRead r;
    r.in = &in;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, pngError, pngWarning);
    if (!r.png) throw std::bad_alloc();
    r.info = png_create_info_struct(r.png);
    if (!r.info) throw std::bad_alloc();
    png_set_read_fn(r.png, &r, pngRead);
    png_set_user_limits(r.png, 65535, 65535);
    // Ancillary chunks are kept small: the tool reads none but tRNS and PLTE.
    png_set_chunk_malloc_max(r.png, std::size_t(8) << 20);
    png_set_chunk_cache_max(r.png, 128);
    if (!pngReadInfo(r)) pngFailed(r);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(r.png, r.info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    const int fileDepth = depth;
    if (depth == 16) {
        if (!reduceDepth)
            fail("PNG with 16 bits per channel is not supported (the format holds 8 bits per channel; "
                 "--reduce-depth keeps the high byte of each sample, which loses the low one)");
        // The high byte of each sample; libpng drops the low one.
        png_set_strip_16(r.png);
        depth = 8;
        if (reduced) *reduced = true;
    }
    if (w == 0 || h == 0) fail("image has no pixels");
    int bpp;
    bool palette = false, gray = false;
    switch (type) {
        case PNG_COLOR_TYPE_GRAY: bpp = depth; gray = true; break;
        case PNG_COLOR_TYPE_PALETTE: bpp = depth; palette = true; break;
        case PNG_COLOR_TYPE_RGB: bpp = 24; png_set_bgr(r.png); break;
        case PNG_COLOR_TYPE_RGB_ALPHA: bpp = 32; png_set_bgr(r.png); break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: bpp = 32; png_set_gray_to_rgb(r.png); png_set_bgr(r.png); break;
        default: fail("unsupported PNG colour type");
    }
    // The file's own rows, before any transformation: a file too short to
    // code them is refused before the pixel area is made.
    const std::uint64_t fileRowBytes =
        (std::uint64_t(w) * png_get_channels(r.png, r.info) * unsigned(fileDepth) + 7) / 8;
    if (!in.mayHold((std::uint64_t(h) * (fileRowBytes + 1)) / kDeflateMaxRatio))
        fail("bad PNG: the file is too short for " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
    // A transparent colour or transparent palette entries (tRNS) become an
    // alpha channel: such images are kept as 32-bit blue, green, red, alpha,
    // so that no transparency is lost.
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS) &&
        (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_PALETTE || type == PNG_COLOR_TYPE_RGB)) {
        png_set_expand(r.png);
        png_set_tRNS_to_alpha(r.png);
        if (type == PNG_COLOR_TYPE_GRAY) png_set_gray_to_rgb(r.png);
        if (type != PNG_COLOR_TYPE_RGB) png_set_bgr(r.png);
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
    const int passes = interlace != PNG_INTERLACE_NONE ? png_set_interlace_handling(r.png) : 1;
    if (!pngUpdateInfo(r)) pngFailed(r);
    checkCap(pictureBytes(w, h, bpp, palette), cap);
    Picture img;
    img.width = std::uint16_t(w);
    img.height = std::uint16_t(h);
    img.bitsPerPixel = bpp;
    img.grayscale = gray;
    img.hasPalette = palette;
    img.stride = pictureStride(img.width, bpp);
    if (png_get_rowbytes(r.png, r.info) != img.stride) fail("unsupported PNG layout");
    if (palette) img.palette.assign(std::size_t(3) << bpp, 0);
    if (grayAsPalette) {
        const int top = (1 << bpp) - 1;
        for (int k = 0; k <= top; ++k)
            for (int c = 0; c < 3; ++c) img.palette[3 * k + c] = std::uint8_t(k * 255 / top);
    } else if (palette) {
        png_colorp pal = nullptr;
        int n = 0;
        png_get_PLTE(r.png, r.info, &pal, &n);
        for (int k = 0; k < n && k < (1 << bpp); ++k) {
            img.palette[3 * k] = pal[k].blue;
            img.palette[3 * k + 1] = pal[k].green;
            img.palette[3 * k + 2] = pal[k].red;
        }
    }
    // Rows straight into the pixel area, which grows with them; interlaced
    // images come in passes over the whole area, which is made at once.
    if (passes > 1) {
        img.pixels.assign(std::size_t(img.stride) * h, 0);
        for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < h; ++y)
                if (!pngReadRow(r, img.pixels.data() + std::size_t(y) * img.stride)) pngFailed(r);
    } else {
        RowStore store(img, false);
        for (png_uint_32 y = 0; y < h; ++y)
            if (!pngReadRow(r, store.next())) pngFailed(r);
    }
    if (!pngReadEnd(r)) pngFailed(r);
    if (palette) preferGray(img);
    return img;
}

// ---- PGM / PPM ---------------------------------------------------------------

Picture readPnm(Input& in, std::uint64_t cap, bool reduceDepth, bool* reduced) {
    int c = in.get();
    const int kind = in.get();
    if (c != 'P' || (kind != '5' && kind != '6')) fail("not a binary PGM/PPM file");
    const bool colour = kind == '6';
    c = in.get();
    auto skipSpace = [&] {
        for (;;) {
            while (c >= 0 && std::isspace(c)) c = in.get();
            if (c != '#') return;
            while (c >= 0 && c != '\n') c = in.get();
        }
    };
    auto number = [&]() -> std::uint64_t {
        skipSpace();
        if (c < 0 || !std::isdigit(c)) fail("bad PGM/PPM header");
        std::uint64_t v = 0;
        while (c >= 0 && std::isdigit(c)) {
            v = v * 10 + unsigned(c - '0');
            if (v > 1u << 20) fail("bad PGM/PPM header");
            c = in.get();
        }
        return v;
    };
    const std::uint64_t w = number(), h = number(), maxval = number();
    // `c` is now the single white-space byte before the raster.
    if (c < 0 || !std::isspace(c)) fail("bad PGM/PPM header");
    if (maxval == 0) fail("bad PGM/PPM header: maxval 0");
    if (maxval > 65535) fail("bad PGM/PPM header: maxval above 65535");
    if (maxval > 255 && !reduceDepth)
        fail("PGM/PPM with more than 8 bits per sample is not supported (--reduce-depth keeps the high byte "
             "of each sample, which loses the low one)");
    // Samples above 255 take two bytes, the high one first.
    const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
    if (sampleBytes == 2 && reduced) *reduced = true;
    checkSize(w, h);
    const std::size_t channels = colour ? 3 : 1;
    const std::uint64_t need = w * h * channels * sampleBytes;
    if (!in.mayHold(need)) fail("truncated PGM/PPM raster");
    checkCap(pictureBytes(std::uint32_t(w), std::uint32_t(h), colour ? 24 : 8, false), cap);
    Picture img;
    img.width = std::uint16_t(w);
    img.height = std::uint16_t(h);
    img.bitsPerPixel = colour ? 24 : 8;
    img.grayscale = !colour;
    img.stride = pictureStride(img.width, img.bitsPerPixel);
    // Samples on another scale than 0-255 are scaled to it, rounded
    // (maxval 15: 0, 5, 10, 15 become 0, 85, 170, 255); a sample above
    // maxval counts as maxval.
    std::uint8_t scale[256] = {};
    for (unsigned v = 0; v < 256 && maxval <= 255; ++v)
        scale[v] = std::uint8_t((std::min<std::uint64_t>(v, maxval) * 255 + maxval / 2) / maxval);
    RowStore store(img, in.remaining().has_value());
    std::vector<std::uint8_t> row(std::size_t(w) * channels), wide(sampleBytes == 2 ? row.size() * 2 : 0);
    for (std::uint64_t y = 0; y < h; ++y) {
        std::uint8_t* dst = store.next();
        if (sampleBytes == 2) {
            // Reduced to 8 bits: the high byte of a 16-bit sample, other
            // scales rounded to 0-255.
            in.readExact(wide.data(), wide.size(), "PGM/PPM raster");
            for (std::size_t k = 0; k < row.size(); ++k) {
                const std::uint64_t v = std::min<std::uint64_t>(std::uint64_t(wide[2 * k]) << 8 | wide[2 * k + 1], maxval);
                row[k] = maxval == 65535 ? std::uint8_t(v >> 8) : std::uint8_t((v * 255 + maxval / 2) / maxval);
            }
        } else {
            in.readExact(row.data(), row.size(), "PGM/PPM raster");
            if (maxval != 255)
                for (auto& v : row) v = scale[v];
        }
        if (!colour) {
            std::memcpy(dst, row.data(), row.size());
            continue;
        }
        for (std::size_t x = 0; x < w; ++x) {
            dst[3 * x] = row[3 * x + 2];
            dst[3 * x + 1] = row[3 * x + 1];
            dst[3 * x + 2] = row[3 * x];
        }
    }
    return img;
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

Picture readImage(ByteSource& source, std::uint64_t memoryCap, bool reduceDepth, bool* reduced) {
    std::uint8_t head[8];
    const std::size_t n = source.read(head, sizeof head);
    Input in(source, head, n);
    if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return readPng(in, memoryCap, reduceDepth, reduced);
    if (n >= 2 && head[0] == 'B' && head[1] == 'M') return readBmp(in, memoryCap);
    if (n >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6')) return readPnm(in, memoryCap, reduceDepth, reduced);
    fail("unknown image format (expected BMP, PNG, PGM or PPM)");
}

Picture readImageBytes(const std::vector<std::uint8_t>& bytes, std::uint64_t memoryCap) {
    MemorySource source(bytes.data(), bytes.size());
    return readImage(source, memoryCap);
}

// ---- PNG output ----------------------------------------------------------------

namespace {

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t> out;
    std::string error;
    bool outOfMemory = false;
    ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
    bool ok = true;
    try {
        w->out.insert(w->out.end(), data, data + n);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        w->outOfMemory = true;
        png_error(png, "out of memory");
    }
}
void pngFlush(png_structp) {}

bool pngWriteHead(PngWrite& w, png_uint_32 width, png_uint_32 height, int depth, int type, const png_color* pal,
                  int colours) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_set_IHDR(w.png, w.info, width, height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (pal) png_set_PLTE(w.png, w.info, pal, colours);
    png_write_info(w.png, w.info);
    return true;
}
bool pngWriteRow(PngWrite& w, png_bytep row) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_write_row(w.png, row);
    return true;
}
bool pngWriteEnd(PngWrite& w) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_write_end(w.png, w.info);
    return true;
}

[[noreturn]] void pngWriteFailed(const PngWrite& w) {
    if (w.outOfMemory) throw std::bad_alloc();
    fail("cannot write PNG: " + w.error);
}

bool everyPixelOpaque(const DisplayImage& img) {
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* row = img.pixels.data() + std::size_t(y) * img.stride;
        for (std::uint32_t x = 0; x < img.width; ++x)
            if (row[4 * std::size_t(x) + 3] != 255) return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> writePng(const DisplayImage& img) {
    const std::uint32_t w = img.width, h = img.height;
    if (w == 0 || h == 0) fail("an image without pixels cannot be written as PNG");
    int type = PNG_COLOR_TYPE_RGB, depth = 8;
    std::size_t from = 3;  // bytes per pixel of the source
    std::vector<png_color> pal;
    switch (img.layout) {
        case DisplayLayout::Rgba8:
            from = 4;
            if (!everyPixelOpaque(img)) type = PNG_COLOR_TYPE_RGB_ALPHA;
            break;
        case DisplayLayout::Rgb8: break;
        case DisplayLayout::Gray8:
            type = PNG_COLOR_TYPE_GRAY;
            from = 1;
            break;
        case DisplayLayout::Indexed8: {
            type = PNG_COLOR_TYPE_PALETTE;
            from = 1;
            const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(img.palette.size() / 3, 256));
            depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
            for (std::size_t k = 0; k < n; ++k)
                pal.push_back(3 * k + 2 < img.palette.size()
                                  ? png_color{img.palette[3 * k], img.palette[3 * k + 1], img.palette[3 * k + 2]}
                                  : png_color{0, 0, 0});
            break;
        }
        default: fail("unknown pixel layout");
    }
    PngWrite pw;
    pw.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pw.error, pngError, pngWarning);
    if (!pw.png) throw std::bad_alloc();
    pw.info = png_create_info_struct(pw.png);
    if (!pw.info) throw std::bad_alloc();
    png_set_write_fn(pw.png, &pw, pngWrite, pngFlush);
    if (!pngWriteHead(pw, w, h, depth, type, pal.empty() ? nullptr : pal.data(), int(pal.size()))) pngWriteFailed(pw);
    const std::size_t channels = type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    std::vector<std::uint8_t> row((std::size_t(w) * channels * unsigned(depth) + 7) / 8);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = img.pixels.data() + std::size_t(y) * img.stride;
        if (depth < 8) {
            std::fill(row.begin(), row.end(), 0);
            for (std::uint32_t x = 0; x < w; ++x) putPacked(row.data(), depth, x, src[x]);
        } else if (channels == from) {
            std::memcpy(row.data(), src, row.size());
        } else {
            for (std::uint32_t x = 0; x < w; ++x) std::memcpy(&row[3 * std::size_t(x)], src + from * x, 3);
        }
        if (!pngWriteRow(pw, row.data())) pngWriteFailed(pw);
    }
    if (!pngWriteEnd(pw)) pngWriteFailed(pw);
    return std::move(pw.out);
}

std::vector<std::uint8_t> pictureAsPng(const Picture& picture) {
    EncodeOptions options;
    options.method = PackMethod::Stored;
    options.threads = 1;
    std::vector<std::uint8_t> archive;
    const Status packed = encodeArchive({picture}, options, &archive);
    if (!packed) fail(packed.message);
    ArchiveInfo info;
    Status st = inspectArchive(archive, &info);
    DisplayImage shown;
    if (st) st = decodeDisplayImage(archive, 0, naturalLayout(info.images[0]), &shown);
    if (!st) fail(st.message);
    return writePng(shown);
}

DisplayLayout naturalLayout(const ImageInfo& info) {
    const int bpp = info.formatByte & 0x3F;
    const bool palette = (info.formatByte & 0x80) != 0, gray = (info.formatByte & 0x40) != 0;
    if (bpp <= 8) return gray && !palette ? DisplayLayout::Gray8 : DisplayLayout::Indexed8;
    return bpp == 32 ? DisplayLayout::Rgba8 : DisplayLayout::Rgb8;
}

}  // namespace tqv::tool
