// Synthetic images and round-trip helpers for the context-model tests and
// benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/decode_context.h"
#include "methods/contextmodel/cm_coder.h"
#include "methods/contextmodel/cm_state.h"
#include "methods/contextmodel/contextmodel_codec.h"
#include "tests/test_support.h"

namespace tqv::cmtest {

using testsupport::packedStride;

// A packed image of one value per pixel.
struct Picture {
    int width = 0, height = 0, depth = 8;
    std::vector<std::uint32_t> values;  // raster order

    std::uint32_t& at(int x, int y) { return values[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }

    std::vector<std::uint8_t> packed() const {
        const std::size_t rowBytes = packedStride(width, depth);
        std::vector<std::uint8_t> out(rowBytes * std::size_t(height), 0);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = out.data() + std::size_t(y) * rowBytes;
            for (int x = 0; x < width; ++x) {
                const std::uint32_t v = values[std::size_t(y) * std::size_t(width) + std::size_t(x)];
                if (depth < 8) {
                    const int per = 8 / depth;
                    row[x / per] = std::uint8_t(row[x / per] | (v << (8 - depth * (x % per + 1))));
                } else {
                    const int bytes = (depth + 7) / 8;
                    for (int k = 0; k < bytes; ++k) row[std::size_t(x) * bytes + k] = std::uint8_t(v >> (8 * k));
                }
            }
        }
        return out;
    }
};

inline std::uint32_t depthMask(int depth) { return depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1; }

// `count` distinct values spread over the depth's range.
inline std::vector<std::uint32_t> paletteOf(int depth, int count, std::mt19937& rng) {
    std::vector<std::uint32_t> p;
    const std::uint64_t range = std::uint64_t(depthMask(depth)) + 1;
    if (std::uint64_t(count) > range) count = int(range);
    while (int(p.size()) < count) {
        const std::uint32_t v = std::uint32_t(rng() % range);
        bool dup = false;
        for (auto q : p) dup |= q == v;
        if (!dup) p.push_back(v);
    }
    return p;
}

// Strokes, rectangles and bars of a few colours on a background, with some
// noise: runs of every length, candidates and all three lists.
inline Picture graphic(int w, int h, int depth, int colours, std::uint32_t seed, int noisePercent = 3) {
    std::mt19937 rng(seed);
    Picture p{w, h, depth, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
    const auto pal = paletteOf(depth, colours, rng);
    for (auto& v : p.values) v = pal[0];
    const int shapes = 2 + w * h / 40;
    for (int s = 0; s < shapes; ++s) {
        const std::uint32_t c = pal[rng() % pal.size()];
        const int x0 = int(rng() % std::uint32_t(w)), y0 = int(rng() % std::uint32_t(h));
        const int x1 = std::min(w, x0 + 1 + int(rng() % std::uint32_t(w))), y1 = std::min(h, y0 + 1 + int(rng() % 6));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) p.at(x, y) = c;
    }
    for (auto& v : p.values)
        if (int(rng() % 100) < noisePercent) v = pal[rng() % pal.size()];
    return p;
}

// Independent noise over `colours` values.
inline Picture noise(int w, int h, int depth, int colours, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{w, h, depth, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
    const auto pal = paletteOf(depth, colours, rng);
    for (auto& v : p.values) v = pal[rng() % pal.size()];
    return p;
}

// Noise of which most pixels copy W, N, NE or NW: a texture of varied local
// structure that gives out many context ids.
inline Picture copied(int w, int h, int depth, int colours, int noisePercent, std::uint32_t seed) {
    Picture p = noise(w, h, depth, colours, seed);
    std::mt19937 rng(seed + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (int(rng() % 100) < noisePercent) continue;
            const int c = int(rng() % 4);
            if (c == 0 && x > 0) p.at(x, y) = p.at(x - 1, y);
            else if (c == 1 && y > 0) p.at(x, y) = p.at(x, y - 1);
            else if (c == 2 && y > 0 && x + 1 < w) p.at(x, y) = p.at(x + 1, y - 1);
            else if (y > 0 && x > 0) p.at(x, y) = p.at(x - 1, y - 1);
        }
    return p;
}

// Overlapping rectangles of random sizes up to maxSide and colours of a
// palette, with sparse noise: flat windows next to edges of every kind.
inline Picture rectangles(int w, int h, int depth, int colours, int maxSide, int noisePercent, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{w, h, depth, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
    const auto pal = paletteOf(depth, colours, rng);
    for (auto& v : p.values) v = pal[0];
    const long count = long(w) * h / (maxSide * maxSide / 4 + 1) * 2;
    for (long s = 0; s < count; ++s) {
        const int x0 = int(rng() % std::uint32_t(w)), y0 = int(rng() % std::uint32_t(h));
        const int x1 = std::min(w, x0 + 1 + int(rng() % std::uint32_t(maxSide)));
        const int y1 = std::min(h, y0 + 1 + int(rng() % std::uint32_t(maxSide)));
        const std::uint32_t c = pal[rng() % pal.size()];
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) p.at(x, y) = c;
    }
    for (auto& v : p.values)
        if (int(rng() % 100) < noisePercent) v = pal[rng() % pal.size()];
    return p;
}

// A smooth colour gradient with mild noise: a photo-like image of many
// colours (depth 16: 5-5-5 fields; 24 and 32: 8-bit channels).
inline Picture photo(int w, int h, int depth, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{w, h, depth, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int n = int(rng() % 7) - 3;
            const int r = std::clamp(x * 255 / std::max(1, w - 1) + n, 0, 255);
            const int g = std::clamp(y * 255 / std::max(1, h - 1) + n, 0, 255);
            const int b = std::clamp((x + y) * 127 / std::max(1, w + h - 2) + 64 + n, 0, 255);
            std::uint32_t v;
            if (depth == 16) v = std::uint32_t(b >> 3 | (g >> 3) << 5 | (r >> 3) << 10);
            else v = std::uint32_t(b | g << 8 | r << 16);
            if (depth == 32) v |= std::uint32_t(rng() % 2) << 24;
            p.at(x, y) = v;
        }
    return p;
}

// Decodes a section made by encodeContextModel with the state in reach, for
// tests of what the stream drove the models to.
struct Inspected {
    std::vector<std::uint8_t> pixels;
    int nextId1 = 0, nextId2 = 0, nextId3 = 0;
    int colourCount = 0;
    int codedHeight = 0;
    bool consumed = false;
};

inline Inspected decodeInspecting(const std::vector<std::uint8_t>& stream, int w, int h, int depth) {
    Inspected r;
    DecodeContext ctx;
    ctx.reader.reset(stream.data(), stream.size());
    cm::ContextModelState s(w, h, depth, ctx.memoryCap);
    ctx.openSection();
    cm::CmCoder<RangeDecoder> coder(s, ctx.coder());
    coder.codeColourTable(nullptr);
    s.setUpModels();
    r.pixels.assign(std::size_t(w) * std::size_t(s.height) * (s.depth < 8 ? 1 : std::size_t((s.depth + 7) / 8)), 0);
    coder.codeRows(r.pixels.data(), packedStride(w, s.depth), nullptr);
    ctx.closeSection();
    r.nextId1 = s.nextId1;
    r.nextId2 = s.nextId2;
    r.nextId3 = s.nextId3;
    r.colourCount = s.colourCount;
    r.codedHeight = s.height;
    r.consumed = ctx.reader.consumedExactly();
    return r;
}

}  // namespace tqv::cmtest
