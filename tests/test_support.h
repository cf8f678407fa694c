// Helpers shared by the tests and their fixture writers: reading files and
// the image blocks of an archive, the rows of a BMP file and the rows the
// viewer's BMP holds for a decoded image, plan entries and the message
// number of a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "archive/block_walker.h"
#include "codec/decode_context.h"
#include "common/little_endian.h"
#include "common/tqv_error.h"

namespace tqv::testsupport {

// The whole file, or nothing when it cannot be read.
inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    return bool(out);
}

inline unsigned le16(const std::uint8_t* p) { return loadLe16(p); }
inline std::uint32_t le32(const std::uint8_t* p) { return loadLe32(p); }

// One image block of an archive file.
struct ArchiveImage {
    int width = 0, height = 0;
    std::uint8_t format = 0, flags = 0;
    std::vector<std::uint8_t> payload;

    int bpp() const { return format & 0x3F; }
};

// The image blocks of an archive as the block walker finds them, up to the
// first whose payload the file does not hold whole.
inline std::vector<ArchiveImage> readArchive(const std::vector<std::uint8_t>& f) {
    std::vector<ArchiveImage> images;
    const MemorySource source(f.data(), f.size());
    for (const ImageBlock& b : mapBlocks(source).images) {
        const std::uint8_t* payload = source.viewAt(b.payloadOffset, b.header.payloadSize);
        if (!payload) break;
        ArchiveImage im;
        im.width = b.header.width;
        im.height = b.header.height;
        im.format = b.header.format;
        im.flags = b.header.flags;
        im.payload.assign(payload, payload + b.header.payloadSize);
        images.push_back(std::move(im));
    }
    return images;
}

// Bytes per row of a decoded image in the archive's packed layout.
inline std::size_t packedStride(int width, int bpp) {
    const std::size_t w = std::size_t(width);
    if (bpp == 1) return (w + 7) / 8;
    if (bpp == 2) return (w + 3) / 4;
    if (bpp <= 4) return (w + 1) / 2;
    if (bpp <= 8) return w;
    return w * std::size_t((bpp + 7) / 8);
}

using Rows = std::vector<std::vector<std::uint8_t>>;

// The rows (top row first, without padding) that the viewer's BMP holds for
// a decoded packed image: 2-bit images become 4-bit, 15/16-bit (5-5-5) and
// 32-bit images 24-bit.
inline Rows viewerRows(const std::vector<std::uint8_t>& px, int width, int height, int bpp) {
    const std::size_t stride = packedStride(width, bpp);
    Rows rows;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* r = px.data() + std::size_t(y) * stride;
        std::vector<std::uint8_t> row;
        if (bpp == 2) {
            auto spread = [](unsigned n) { return std::uint8_t((n & 3) | ((n & 0xC) << 2)); };
            row.assign(4 * ((std::size_t(width) + 7) / 8), 0);
            for (std::size_t i = 0; i < stride; ++i) {
                row[2 * i] = spread(r[i] >> 4);
                row[2 * i + 1] = spread(r[i] & 15);
            }
        } else if (bpp == 15 || bpp == 16) {
            for (int x = 0; x < width; ++x) {
                const unsigned v = le16(r + 2 * x);
                row.push_back(std::uint8_t((v << 3) & 0xFF));
                row.push_back(std::uint8_t((v >> 2) & 0xF8));
                row.push_back(std::uint8_t((v >> 7) & 0xF8));
            }
        } else if (bpp == 32) {
            for (int x = 0; x < width; ++x) row.insert(row.end(), r + 4 * x, r + 4 * x + 3);
        } else {
            row.assign(r, r + stride);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The pixel area of a DIB holding `rows`: bottom row first, every row padded
// with zeros to a multiple of 4 bytes.
inline std::vector<std::uint8_t> dibPixelArea(const Rows& rows) {
    std::vector<std::uint8_t> area;
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
        area.insert(area.end(), r->begin(), r->end());
        area.resize(area.size() + (4 - r->size() % 4) % 4, 0);
    }
    return area;
}

// The rows of a BMP file, top row first, `rowBytes` bytes each (without the
// padding to 4 bytes); nothing when the file is too short for the rows its
// header counts.
inline std::optional<Rows> rowsOfBmp(const std::vector<std::uint8_t>& bmp, std::size_t rowBytes) {
    if (bmp.size() < 54) return std::nullopt;
    const std::size_t offset = le32(&bmp[10]), height = le32(&bmp[22]);
    const std::size_t padded = (rowBytes + 3) & ~std::size_t(3);
    if (offset > bmp.size()) return std::nullopt;
    const std::size_t room = bmp.size() - offset;
    if (height != 0 && (rowBytes > room || (padded != 0 && height - 1 > (room - rowBytes) / padded)))
        return std::nullopt;
    Rows rows;
    for (std::size_t y = height; y-- > 0;) {
        const auto at = bmp.begin() + std::ptrdiff_t(offset + y * padded);
        rows.emplace_back(at, at + std::ptrdiff_t(rowBytes));
    }
    return rows;
}

// All rows one after another.
inline std::vector<std::uint8_t> joined(const Rows& rows) {
    std::vector<std::uint8_t> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

inline PlanEntry planEntry(int slot, int mode, bool fast = false, bool transform = false, int bias = 0, int c1 = 0,
                           int c2 = 0, int c3 = 0) {
    PlanEntry e;
    e.slot = std::uint8_t(slot);
    e.mode = std::uint8_t(mode);
    e.fast = fast;
    e.transform = transform;
    e.bias = std::uint8_t(bias);
    e.c1 = c1;
    e.c2 = c2;
    e.c3 = c3;
    return e;
}

// The message number of the tqv::Error that f throws, or -1 when it returns.
inline int messageOf(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.number();
    }
    return -1;
}

}  // namespace tqv::testsupport
