// Small helpers for the match method's tests: reading the images of an
// archive file, running their match streams and comparing the decoded
// pixel area with the rows of the expected BMP file.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/decode_context.h"
#include "decoders/match/match_codec.h"

namespace tqv::matchtest {

// Stream buffer iterators take the bytes raw, so whitespace is kept; the empty braces stand for
// the end of the stream. A file that cannot be opened gives an empty vector and no error, from
// which readArchive and rowsOfBmp make an empty list.
inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// One image block, its payload copied out still coded, so it does not depend on the file buffer.
// The low six bits of format are the bits per pixel.
struct ArchiveImage {
    int width = 0, height = 0;
    std::uint8_t format = 0, flags = 0;
    std::vector<std::uint8_t> payload;
};

// The caller guarantees four readable bytes. Each byte is widened before its shift, as p[3] << 24
// in int could reach the sign bit.
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The image blocks of an archive (skip blocks and extra records passed over).
inline std::vector<ArchiveImage> readArchive(const std::vector<std::uint8_t>& f) {
    std::vector<ArchiveImage> images;
    std::size_t at = 0;
    // A block starts with four bytes: 0x81, its kind, 0x32, 0x30. Anything else ends the walk
    // without an error, and the images gathered so far are returned.
    while (at + 4 <= f.size()) {
        if (f[at] != 0x81 || f[at + 2] != 0x32 || f[at + 3] != 0x30) break;
        const std::uint8_t kind = f[at + 1];
        at += 4;
        if (kind == 0x90) {
            if (at + 8 > f.size()) break;
            at += 8 + le32(&f[at + 4]);
            continue;
        }
        if (kind != 0x8A || at + 16 > f.size()) break;
        ArchiveImage im;
        im.width = f[at] | f[at + 1] << 8;
        im.height = f[at + 2] | f[at + 3] << 8;
        im.format = f[at + 10];
        im.flags = f[at + 11];
        const std::size_t payload = le32(&f[at + 12]);
        at += 16;
        if (im.flags & 0x80) at += 8 + le32(&f[at + 4]);
        // Tested before the copy, since the iterators may not pass the end of f; an image with a
        // cut payload is dropped whole.
        if (at + payload > f.size()) break;
        im.payload.assign(f.begin() + std::ptrdiff_t(at), f.begin() + std::ptrdiff_t(at + payload));
        at += payload;
        // With format bit 0x80, three bytes for each possible pixel value follow the payload: 8
        // bits per pixel skip 3 << 8 = 768 bytes.
        if (im.format & 0x80) at += 3u << (im.format & 0x3F);
        images.push_back(std::move(im));
    }
    return images;
}

inline int bppOf(const ArchiveImage& im) { return im.format & 0x3F; }

// Bytes of one row without alignment. Ten pixels take 2 bytes at 1 bit, 3 at 2 bits, 5 at 4 bits
// and 20 at 15 bits, where each pixel is rounded up to two whole bytes.
inline std::size_t packedStride(int width, int bpp) {
    const std::size_t w = std::size_t(width);
    if (bpp == 1) return (w + 7) / 8;
    if (bpp == 2) return (w + 3) / 4;
    if (bpp <= 4) return (w + 1) / 2;
    if (bpp <= 8) return w;
    return w * std::size_t((bpp + 7) / 8);
}

// The rows that the BMP of a decoded image holds (before padding): 2-bit
// images become 4-bit, 15/16-bit and 32-bit images 24-bit.
inline std::vector<std::vector<std::uint8_t>> bmpRowsOf(const ArchiveImage& im, const std::vector<std::uint8_t>& px) {
    const int bpp = bppOf(im);
    const std::size_t stride = packedStride(im.width, bpp);
    std::vector<std::vector<std::uint8_t>> rows;
    for (int y = 0; y < im.height; ++y) {
        const std::uint8_t* r = px.data() + std::size_t(y) * stride;
        std::vector<std::uint8_t> row;
        if (bpp == 2) {
            // The 4-bit row is sized in multiples of four bytes: width 9 gives 8 bytes, of which
            // the 3 source bytes fill 6 and the rest stay zero.
            row.assign(4 * ((std::size_t(im.width) + 7) / 8), 0);
            for (std::size_t i = 0; i < stride; ++i) {
                // Spreads two 2-bit pixels over two nibbles. Source byte 0x1B holds 0, 1, 2, 3 and
                // becomes 0x01, 0x23.
                auto nib = [](unsigned n) { return std::uint8_t((n & 3) | ((n & 0xC) << 2)); };
                row[2 * i] = nib(r[i] >> 4);
                row[2 * i + 1] = nib(r[i] & 15);
            }
        } else if (bpp == 15 || bpp == 16) {
            for (int x = 0; x < im.width; ++x) {
                // Five bits per channel, moved to the top of each byte with the low three left
                // zero; bit 15 is dropped. 0x1234 gives 0xA0, 0x88, 0x20.
                unsigned v = r[2 * x] | r[2 * x + 1] << 8;
                row.push_back(std::uint8_t((v << 3) & 0xFF));
                row.push_back(std::uint8_t((v >> 2) & 0xF8));
                row.push_back(std::uint8_t((v >> 7) & 0xF8));
            }
        } else if (bpp == 32) {
            for (int x = 0; x < im.width; ++x) row.insert(row.end(), r + 4 * x, r + 4 * x + 3);
        } else {
            row.assign(r, r + stride);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The rows stored in a BMP file, top row first, without padding.
inline std::vector<std::vector<std::uint8_t>> rowsOfBmp(const std::vector<std::uint8_t>& bmp, std::size_t rowBytes) {
    std::vector<std::vector<std::uint8_t>> rows;
    if (bmp.size() < 54) return rows;
    const std::size_t off = le32(&bmp[10]);
    // A BMP with a positive height stores its bottom row first, so counting down from the last
    // stored row yields the top one first. A zero or negative height gives no rows.
    const int height = int(le32(&bmp[22]));
    const std::size_t padded = (rowBytes + 3) & ~std::size_t(3);
    for (int y = height - 1; y >= 0; --y) {
        const std::size_t at = off + std::size_t(y) * padded;
        if (at + rowBytes > bmp.size()) return {};
        rows.emplace_back(bmp.begin() + std::ptrdiff_t(at), bmp.begin() + std::ptrdiff_t(at + rowBytes));
    }
    return rows;
}

struct StreamResult {
    bool consumedExactly = false;
    std::vector<std::uint8_t> pixels;  // whole-image path only
};

// Runs the match streams of a match-coded image: the whole area, or with a
// plan and the per-channel flag, every plane in slot order. Channel
// reconstruction is not applied.
inline StreamResult runMatchStreams(const ArchiveImage& im) {
    StreamResult res;
    DecodeContext ctx;
    ctx.reader.reset(im.payload.data(), im.payload.size());
    const int bpp = bppOf(im);
    const int channels = (bpp + 7) / 8;
    const std::size_t stride = packedStride(im.width, bpp);
    ctx.params.channelCount = channels;
    if (bpp <= 4 || !(im.flags & 0x10)) {
        res.pixels.assign(stride * std::size_t(im.height), 0xA5);
        decodeMatchStream(ctx, std::uint32_t(stride), res.pixels.size(), res.pixels.data());
    } else {
        if (channels >= 3 || (channels == 1 && (im.format & 0x40))) ctx.reader.readBits(4);
        int order[4] = {0, 1, 2, 3}, modes[4] = {}, fasts[4] = {};
        for (int i = 0; i < channels; ++i) {
            unsigned e = ctx.reader.readBits(6);
            int slot = e & 3;
            // Inverts the plan: channels 0, 1, 2 with slots 2, 0, 1 give order {1, 2, 0}, so
            // channel 1 supplies the settings of the first plane.
            order[slot] = i;
            modes[i] = (e >> 2) & 3;
            fasts[i] = (e >> 4) & 1;
            // Bit 5 announces extra bits, their number set by the slot: 8 for slots 0 and 1, 24
            // for slot 2, 32 for slot 3. The values are dropped, but a wrong count would shift
            // everything read afterwards.
            if (e & 0x20) {
                ctx.reader.readBits(8);
                if (slot >= 2) ctx.reader.readBits(16);
                if (slot == 3) ctx.reader.readBits(8);
            }
        }
        if (!(im.flags & 0x08)) {
            res.pixels.assign(stride * std::size_t(im.height), 0xA5);
            decodeMatchStream(ctx, std::uint32_t(stride), res.pixels.size(), res.pixels.data());
        } else {
            std::vector<std::uint8_t> plane(std::size_t(im.width) * std::size_t(im.height), 0x5A);
            for (int j = 0; j < channels; ++j) {
                ctx.params.channelMode = modes[order[j]];
                ctx.params.fastFlag = fasts[order[j]] != 0;
                decodeMatchStream(ctx, std::uint32_t(im.width), plane.size(), plane.data());
            }
        }
    }
    res.consumedExactly = ctx.reader.consumedExactly();
    return res;
}

}  // namespace tqv::matchtest
