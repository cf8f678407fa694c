/*
 * Decodes packed DIBs row by row and hands them on as BGRA pixels, a BMP file or a PNG file. Each
 * conversion first has readDibLayout check the header and work out the offsets, and gives an empty
 * result if that fails. The BGRA and PNG paths then share RowReader, which turns one stored row at
 * a time into 4-byte pixels, so pictures are scaled or encoded without a second full-size copy.
 * The BMP path copies the block as it stands behind a file header.
 */
#include "front/posix/dib_image.h"

#include <algorithm>
#include <cstring>
#include <new>

#ifdef TQV_HAVE_PNG
#include <png.h>
#endif

#include "common/little_endian.h"

namespace tqv::front {
namespace {

// Sides up to this limit keep the arithmetic small: at 8 bytes per pixel, the widest depth
// accepted, a row is at most 8 MiB, so column indexes times 4 still fit an int.
constexpr std::uint32_t kMaxSide = 1u << 20;  // far above the 65535 an image can have

// Bits one row of pixels takes before padding. Below 8 bits the rows hold as
// many whole pixels per byte as fit (3-bit pixels two to a byte, 5 to 7 bits
// one byte each); from 9 bits on every pixel is whole bytes.
std::uint64_t rowBits(std::uint64_t width, int bitCount) {
    switch (bitCount) {
    case 1: case 2: case 4: return width * std::uint64_t(bitCount);
    // An odd last pixel still takes a whole byte: 5 pixels need (5 + 1) / 2 = 3 bytes, 24 bits.
    case 3: return 8 * ((width + 1) / 2);
    default: return width * 8 * std::uint64_t((bitCount + 7) / 8);
    }
}

// Turns one stored row into BGRA pixels.
class RowReader {
public:
    // Keeps references to both arguments, so the DIB and the layout must outlive the reader. The
    // table starts zeroed and takes only the bytes the block really has, which leaves missing
    // entries black.
    RowReader(const std::vector<std::uint8_t>& dib, const DibLayout& layout) : dib_(dib), l_(layout) {
        if (l_.colours > 0) {
            table_.assign(std::size_t(l_.colours) * 4, 0);
            // The size is compared first because the subtraction is unsigned and would wrap for a
            // block that ends before its table.
            const std::size_t have =
                dib.size() > l_.colourTable ? std::min(table_.size(), dib.size() - l_.colourTable) : 0;
            if (have) std::memcpy(table_.data(), dib.data() + l_.colourTable, have);
        }
        row_.assign(l_.rowBytes, 0);
    }

    // Row y counted from the top of the picture.
    void read(int y, std::uint8_t* out) {
        // Bottom-up pictures store the last row first: with 10 rows, y = 0 reads stored row 9.
        const std::size_t stored = l_.topDown ? std::size_t(y) : std::size_t(l_.height - 1 - y);
        const std::uint64_t at = l_.bits + std::uint64_t(stored) * l_.rowBytes;
        // The buffer is reused between calls; without clearing it, a row cut short by the end of
        // the block would show pixels of the row read before.
        std::fill(row_.begin(), row_.end(), 0);
        if (at < dib_.size()) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(l_.rowBytes, dib_.size() - at));
            std::memcpy(row_.data(), dib_.data() + at, n);
        }
        const std::uint8_t* s = row_.data();
        const int bc = l_.bitCount;
        for (int x = 0; x < l_.width; ++x, out += 4) {
            out[3] = 255;
            if (bc <= 8) {
                unsigned index;
                switch (bc) {
                // The leftmost pixel sits in the highest bit: x = 10 is byte 1, shifted right by
                // 5.
                case 1: index = (s[x >> 3] >> (7 - (x & 7))) & 1; break;
                case 2: index = (s[x >> 2] >> (6 - 2 * (x & 3))) & 3; break;
                // Even pixels use the top three bits and odd ones the next three, leaving the low
                // two unused: 0xAC gives 5, then 3.
                case 3: index = (x & 1) ? (s[x >> 1] >> 2) & 7 : s[x >> 1] >> 5; break;
                case 4: index = (x & 1) ? s[x >> 1] & 15 : s[x >> 1] >> 4; break;
                default: index = s[x]; break;
                }
                // Depths of 5 to 7 bits read a whole byte, so an index can exceed the table: 5
                // bits give 32 entries but a byte can hold 200.
                if (index < unsigned(l_.colours)) {
                    std::memcpy(out, &table_[index * 4], 3);
                } else {
                    out[0] = out[1] = out[2] = 0;  // a value the colour table has no entry for
                }
                continue;
            }
            const std::uint8_t* p = s + std::size_t(x) * std::size_t((bc + 7) / 8);
            if (bc == 15 || bc == 16) {  // 5-5-5, top bit unused
                // Each 5-bit channel lands in the top of its byte with the low three bits zero, so
                // 0x7FFF becomes 248, 248, 248.
                const unsigned v = p[0] | p[1] << 8;
                out[0] = std::uint8_t((v << 3) & 0xF8);
                out[1] = std::uint8_t((v >> 2) & 0xF8);
                out[2] = std::uint8_t((v >> 7) & 0xF8);
            } else if (bc >= 17) {  // three channels or more: the first three are blue, green, red
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
            } else {  // 9 to 14 bits: one gray level, shown by its top 8 bits
                // At 12 bits 0x0ABC is shifted by 4 to 0xAB. Stray bits above the depth would give
                // more than 255, hence the clamp.
                const unsigned v = (p[0] | p[1] << 8) >> (bc - 8);
                out[0] = out[1] = out[2] = std::uint8_t(std::min(v, 255u));
            }
        }
    }

private:
    const std::vector<std::uint8_t>& dib_;
    const DibLayout& l_;
    std::vector<std::uint8_t> table_;
    std::vector<std::uint8_t> row_;
};

#ifdef TQV_HAVE_PNG
void appendPngBytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    try {
        out->insert(out->end(), data, data + n);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

// With a null flush function libpng would fall back to its stdio one, which takes the io pointer
// for a FILE; here it is a vector.
void flushNothing(png_structp) {}

// libpng reports errors by jumping back to the setjmp here, so everything
// that owns memory lives in the caller; between the setjmp and the end only
// plain values are made.
bool encodePng(const DibLayout& l, RowReader& reader, std::uint8_t* bgra, std::uint8_t* rgb,
               std::vector<std::uint8_t>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Reached a second time when libpng reports an error. Rows already written stay in out, so the
    // caller has to discard them.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, &out, appendPngBytes, flushNothing);
    png_set_IHDR(png, info, png_uint_32(l.width), png_uint_32(l.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Pasting should not wait long for a large picture: quick deflate.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < l.height; ++y) {
        reader.read(y, bgra);
        for (int x = 0; x < l.width; ++x) {
            rgb[3 * x] = bgra[4 * x + 2];
            rgb[3 * x + 1] = bgra[4 * x + 1];
            rgb[3 * x + 2] = bgra[4 * x];
        }
        png_write_row(png, rgb);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
#endif

}  // namespace

bool readDibLayout(const std::vector<std::uint8_t>& dib, DibLayout& layout) {
    // Guards the fixed-offset reads below, which all lie within the first 40 bytes. The caller's
    // layout is assigned only after every check has passed.
    if (dib.size() < 40) return false;
    const std::uint32_t headerSize = loadLe32(&dib[0]);
    if (headerSize < 40 || headerSize > dib.size()) return false;
    const std::int32_t width = std::int32_t(loadLe32(&dib[4]));
    const std::int32_t height = std::int32_t(loadLe32(&dib[8]));
    const int bitCount = loadLe16(&dib[14]);
    const std::uint32_t compression = loadLe32(&dib[16]);
    if (loadLe16(&dib[12]) != 1 || compression != 0) return false;
    if (bitCount < 1 || bitCount > 63) return false;
    if (width < 0 || std::uint32_t(width) > kMaxSide) return false;
    // INT32_MIN is ruled out first because negating it would overflow. Zero sides pass, so callers
    // that need pixels test for them separately.
    if (height == INT32_MIN || std::uint32_t(height < 0 ? -height : height) > kMaxSide) return false;
    DibLayout l;
    l.width = width;
    l.height = height < 0 ? -height : height;
    l.topDown = height < 0;
    l.bitCount = bitCount;
    l.colourTable = headerSize;
    l.colours = bitCount <= 8 ? 1 << bitCount : 0;
    // An 8-bit picture with a 40-byte header has 256 entries of 4 bytes, so its rows start at 40 +
    // 1024 = 1064.
    l.bits = headerSize + std::size_t(l.colours) * 4;
    // Rounds up to whole 32-bit units: 5 pixels at 24 bits are 120 bits, which become 16 bytes.
    l.rowBytes = std::size_t((rowBits(std::uint64_t(width), bitCount) + 31) / 32 * 4);
    layout = l;
    return true;
}

BgraImage dibToBgra(const std::vector<std::uint8_t>& dib, int maxWidth, int maxHeight) {
    DibLayout l;
    BgraImage image;
    if (!readDibLayout(dib, l) || l.width == 0 || l.height == 0) return image;
    // Each side is limited on its own, so proportions may change. The lower bound of 1 keeps a
    // zero or negative limit from producing an empty target.
    const int tw = std::max(1, std::min(l.width, maxWidth));
    const int th = std::max(1, std::min(l.height, maxHeight));
    image.width = tw;
    image.height = th;
    image.pixels.assign(std::size_t(tw) * std::size_t(th) * 4, 0);
    RowReader reader(dib, l);

    if (tw == l.width && th == l.height) {
        for (int y = 0; y < th; ++y) reader.read(y, &image.pixels[std::size_t(y) * std::size_t(tw) * 4]);
        return image;
    }

    // Area averaging: target pixel (tx, ty) covers the source columns
    // [tx * w / tw, (tx + 1) * w / tw) and likewise for rows.
    std::vector<int> firstColumn(std::size_t(tw) + 1);
    // Reducing 10 columns to 4 gives the edges 0, 2, 5, 7, 10. As the target is never wider than
    // the source, each span holds at least one column. The product needs 64 bits, since both
    // factors can reach 2^20.
    for (int tx = 0; tx <= tw; ++tx) firstColumn[tx] = int(std::int64_t(tx) * l.width / tw);
    std::vector<std::uint8_t> row(std::size_t(l.width) * 4);
    std::vector<std::uint64_t> sum(std::size_t(tw) * 3);
    for (int ty = 0; ty < th; ++ty) {
        const int y0 = int(std::int64_t(ty) * l.height / th);
        const int y1 = int(std::int64_t(ty + 1) * l.height / th);
        std::fill(sum.begin(), sum.end(), 0);
        for (int y = y0; y < y1; ++y) {
            reader.read(y, row.data());
            for (int tx = 0; tx < tw; ++tx) {
                std::uint64_t b = 0, g = 0, r = 0;
                for (int x = firstColumn[tx]; x < firstColumn[tx + 1]; ++x) {
                    b += row[std::size_t(x) * 4];
                    g += row[std::size_t(x) * 4 + 1];
                    r += row[std::size_t(x) * 4 + 2];
                }
                sum[std::size_t(tx) * 3] += b;
                sum[std::size_t(tx) * 3 + 1] += g;
                sum[std::size_t(tx) * 3 + 2] += r;
            }
        }
        std::uint8_t* out = &image.pixels[std::size_t(ty) * std::size_t(tw) * 4];
        for (int tx = 0; tx < tw; ++tx, out += 4) {
            const std::uint64_t n = std::uint64_t(y1 - y0) * std::uint64_t(firstColumn[tx + 1] - firstColumn[tx]);
            // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives 4. The count
            // cannot be zero because neither direction is enlarged.
            for (int c = 0; c < 3; ++c) out[c] = std::uint8_t((sum[std::size_t(tx) * 3 + c] + n / 2) / n);
            out[3] = 255;
        }
    }
    return image;
}

std::vector<std::uint8_t> bmpFileFromDib(const std::vector<std::uint8_t>& dib) {
    DibLayout l;
    if (!readDibLayout(dib, l)) return {};
    std::vector<std::uint8_t> file(14 + dib.size());
    file[0] = 'B';
    file[1] = 'M';
    storeLe32(&file[2], std::uint32_t(file.size()));
    // The pixel offset counts from the start of the file, so 1064 in the DIB becomes 1078.
    storeLe32(&file[10], std::uint32_t(14 + l.bits));
    std::memcpy(file.data() + 14, dib.data(), dib.size());
    return file;
}

std::vector<std::uint8_t> pngFileFromDib(const std::vector<std::uint8_t>& dib) {
    std::vector<std::uint8_t> out;
#ifdef TQV_HAVE_PNG
    DibLayout l;
    if (!readDibLayout(dib, l) || l.width == 0 || l.height == 0) return out;
    RowReader reader(dib, l);
    std::vector<std::uint8_t> bgra(std::size_t(l.width) * 4), rgb(std::size_t(l.width) * 3);
    // A failed encoding may have left part of a file in out; clearing it makes failure look the
    // same as an unreadable DIB.
    if (!encodePng(l, reader, bgra.data(), rgb.data(), out)) out.clear();
#else
    (void)dib;
#endif
    return out;
}

}  // namespace tqv::front
