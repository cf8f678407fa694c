// A small reader of reference archives for the mode-2 tests: the image
// blocks of a .tqv file, the payload head, decoding with the mode-2 entry
// points (whole image, or per channel with the channel assembly), and the
// pixel rows of the expected BMP files.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codec/decode_context.h"
#include "codec/image_buffer.h"
#include "payload/payload.h"
#include "methods/mode2/mode2_codec.h"

namespace tqv::mode2test {

inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned le16(const std::uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
inline std::uint32_t le32(const std::uint8_t* p) { return le16(p) | std::uint32_t(le16(p + 2)) << 16; }

struct ArchiveImage {
    ImageHeader header;
    std::vector<std::uint8_t> payload;
};

// The image blocks of an archive (skip blocks and extra records passed over).
inline std::vector<ArchiveImage> readArchive(const std::vector<std::uint8_t>& f) {
    std::vector<ArchiveImage> images;
    std::size_t at = 0;
    while (at + 4 <= f.size()) {
        const std::uint8_t kind = f[at + 1];
        at += 4;
        if (kind == 0x90) {
            at += 8 + le32(&f[at + 4]);
            continue;
        }
        ArchiveImage im;
        const std::uint8_t* h = &f[at];
        im.header.width = std::uint16_t(le16(h));
        im.header.height = std::uint16_t(le16(h + 2));
        im.header.format = h[10];
        im.header.flags = h[11];
        im.header.payloadSize = le32(h + 12);
        at += 16;
        if (im.header.flags & kFlagExtra) at += 8 + le32(&f[at + 4]);
        im.payload.assign(f.begin() + std::ptrdiff_t(at), f.begin() + std::ptrdiff_t(at + im.header.payloadSize));
        at += im.header.payloadSize;
        if (im.header.format & kFormatPalette) at += 3u << (im.header.format & kFormatBppMask);
        images.push_back(std::move(im));
    }
    return images;
}

// Reads the payload head into ctx.params.
inline void readPayloadHead(DecodeContext& ctx, const ImageHeader& h) {
    DecodeParams& p = ctx.params;
    const int bpp = h.format & kFormatBppMask;
    p.channelCount = (bpp + 7) / 8;
    p.modelFlag = (h.flags & kFlagModel) != 0;
    p.hasPlan = true;
    if (p.channelCount >= 3 || (p.channelCount == 1 && (h.format & kFormatGray))) p.remapLevel = int(ctx.reader.readBits(4));
    for (int i = 0; i < p.channelCount; ++i) {
        PlanEntry& e = p.plan.entry[i];
        const unsigned v = ctx.reader.readBits(6);
        e.slot = std::uint8_t(v & 3);
        e.mode = std::uint8_t((v >> 2) & 3);
        e.fast = (v >> 4) & 1;
        e.transform = (v >> 5) & 1;
        p.plan.order[e.slot] = std::uint8_t(i);
        if (e.transform) {
            e.bias = std::uint8_t(ctx.reader.readBits(8));
            if (e.slot >= 2) {
                e.c1 = int(ctx.reader.readBits(8)) - 64;
                e.c2 = int(ctx.reader.readBits(8)) - 64;
            }
            if (e.slot == 3) e.c3 = int(ctx.reader.readBits(8)) - 64;
        }
    }
}

// Writes a plane into channel f, through the planar channel transform.
inline void assemblePlane(const DecodeParams& p, const std::vector<std::uint8_t>& plane, std::vector<std::uint8_t>& px,
                          int f) {
    const int n = p.channelCount;
    const PlanEntry& e = p.plan.entry[f];
    const auto& o = p.plan.order;
    for (std::size_t i = 0; i < plane.size(); ++i) {
        std::uint8_t* q = &px[i * std::size_t(n)];
        int v = plane[i];
        if (e.transform) {
            if (e.slot == 1) v += e.bias + q[o[0]];
            if (e.slot == 2) v += e.bias + ((e.c1 * q[o[0]] + e.c2 * q[o[1]] + 40) >> 7);
            if (e.slot == 3 && f >= 3) v += e.bias + ((e.c1 * q[f - 3] + e.c2 * q[f - 2] + e.c3 * q[f - 1] + 63) >> 7);
        }
        q[f] = std::uint8_t(v);
    }
}

// Decodes a payload whose channels are all fast mode-2 channels; nothing when
// the image takes another path or the payload is not consumed exactly.
// With `planes`, also the decoded plane of every channel in slot order
// (per-channel payloads).
inline std::optional<std::vector<std::uint8_t>> decodeMode2Payload(const ArchiveImage& im,
                                                                  std::vector<std::vector<std::uint8_t>>* planes = nullptr) {
    const ImageHeader& h = im.header;
    DecodeContext ctx;
    ctx.reader.reset(im.payload.data(), im.payload.size());
    readPayloadHead(ctx, h);
    DecodeParams& p = ctx.params;
    const int n = p.channelCount;
    const std::size_t count = std::size_t(h.width) * h.height;
    std::vector<std::uint8_t> px(count * std::size_t(n));
    p.channelMode = 2;
    p.fastFlag = true;
    if (h.flags & kFlagPerChannel) {
        std::vector<std::uint8_t> plane(count);
        for (int j = 0; j < n; ++j) {
            const int f = p.plan.order[j];
            const PlanEntry& e = p.plan.entry[f];
            if (!e.fast || e.mode != 2) return std::nullopt;
            decodeMode2Plane(ctx, plane.data(), h.width, h.height);
            if (planes) planes->push_back(plane);
            assemblePlane(p, plane, px, f);
        }
    } else {
        const PlanEntry& e = p.plan.entry[0];
        if (!e.fast || e.mode != 2) return std::nullopt;
        if ((h.format & kFormatBppMask) == 8) decodeMode2Plane(ctx, px.data(), h.width, h.height);
        else decodeMode2Colour(ctx, px.data(), h.width, h.height);
    }
    if (!ctx.reader.consumedExactly()) return std::nullopt;
    return px;
}

// The pixel rows of a BMP file, top row first, without row padding.
struct BmpRows {
    int width = 0, height = 0, bitCount = 0;
    std::vector<std::uint8_t> rows;
};
inline BmpRows readBmpRows(const std::vector<std::uint8_t>& f) {
    BmpRows b;
    const std::uint32_t off = le32(&f[10]);
    b.width = int(le32(&f[18]));
    b.height = int(le32(&f[22]));
    b.bitCount = int(le16(&f[28]));
    const std::size_t rowBytes = (std::size_t(b.width) * std::size_t(b.bitCount) + 7) / 8;
    const std::size_t stride = (rowBytes + 3) & ~std::size_t(3);
    for (int y = 0; y < b.height; ++y) {
        const std::uint8_t* r = &f[off + std::size_t(b.height - 1 - y) * stride];
        b.rows.insert(b.rows.end(), r, r + rowBytes);
    }
    return b;
}

// Decoded pixels as the BMP holds them: 32-bit pixels lose their byte 3.
inline std::vector<std::uint8_t> asBmpPixels(const std::vector<std::uint8_t>& px, int channels) {
    if (channels != 4) return px;
    std::vector<std::uint8_t> out;
    out.reserve(px.size() / 4 * 3);
    for (std::size_t i = 0; i < px.size(); i += 4) out.insert(out.end(), px.begin() + std::ptrdiff_t(i), px.begin() + std::ptrdiff_t(i + 3));
    return out;
}

}  // namespace tqv::mode2test
