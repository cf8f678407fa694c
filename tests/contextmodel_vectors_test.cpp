// The reference vectors coded with the context model and without a channel
// plan, decoded straight through the method and compared with the rows of
// the expected BMP files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/decode_context.h"
#include "decoders/contextmodel/contextmodel_codec.h"

namespace tqv {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::uint32_t le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

struct ArchivedImage {
    int width = 0, height = 0, format = 0, flags = 0;
    std::vector<std::uint8_t> payload;
};

// Image blocks of an archive (skip blocks passed over).
std::vector<ArchivedImage> readArchive(const std::vector<std::uint8_t>& f) {
    std::vector<ArchivedImage> out;
    std::size_t at = 0;
    while (at + 4 <= f.size()) {
        const std::uint8_t* h = f.data() + at;
        if (h[0] != 0x81 || h[2] != 0x32 || h[3] != 0x30) break;
        at += 4;
        if (h[1] == 0x90) {
            at += 8 + le(f.data() + at + 4, 4);
            continue;
        }
        ArchivedImage im;
        const std::uint8_t* ih = f.data() + at;
        im.width = int(le(ih, 2));
        im.height = int(le(ih + 2, 2));
        im.format = ih[10];
        im.flags = ih[11];
        const std::size_t size = le(ih + 12, 4);
        at += 16;
        if (im.flags & 0x80) at += 8 + le(f.data() + at + 4, 4);
        im.payload.assign(f.begin() + std::ptrdiff_t(at), f.begin() + std::ptrdiff_t(at + size));
        at += size;
        if (im.format & 0x80) at += 3u << (im.format & 0x3F);
        out.push_back(std::move(im));
    }
    return out;
}

std::size_t packedStride(int width, int bpp) {
    if (bpp == 1) return std::size_t(width + 7) / 8;
    if (bpp == 2) return std::size_t(width + 3) / 4;
    if (bpp <= 4) return std::size_t(width + 1) / 2;
    if (bpp <= 8) return std::size_t(width);
    return std::size_t(width) * std::size_t((bpp + 7) / 8);
}

// The DIB rows (bottom-up, padded to 4 bytes) of a decoded packed image,
// with the depth conversions of the viewer.
std::vector<std::uint8_t> dibRows(const std::vector<std::uint8_t>& px, int w, int h, int bpp) {
    const std::size_t src = packedStride(w, bpp);
    std::size_t stride = src;
    if (bpp == 2) stride = 4 * std::size_t((w + 7) / 8);
    if (bpp == 15 || bpp == 16 || bpp == 32) stride = 3 * std::size_t(w);
    const std::size_t padded = (stride + 3) & ~std::size_t(3);
    std::vector<std::uint8_t> rows(padded * std::size_t(h), 0);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = px.data() + std::size_t(y) * src;
        std::uint8_t* d = rows.data() + std::size_t(h - 1 - y) * padded;
        if (bpp == 2) {
            for (std::size_t i = 0; i < src; ++i) {
                d[2 * i] = std::uint8_t(((s[i] >> 4) & 3) | ((s[i] >> 4 & 0xC) << 2));
                d[2 * i + 1] = std::uint8_t((s[i] & 3) | ((s[i] & 0xC) << 2));
            }
        } else if (bpp == 15 || bpp == 16) {
            for (int x = 0; x < w; ++x) {
                const std::uint32_t v = s[2 * x] | std::uint32_t(s[2 * x + 1]) << 8;
                d[3 * x] = std::uint8_t(v << 3);
                d[3 * x + 1] = std::uint8_t((v >> 2) & 0xF8);
                d[3 * x + 2] = std::uint8_t((v >> 7) & 0xF8);
            }
        } else if (bpp == 32) {
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) d[3 * x + k] = s[4 * x + k];
        } else {
            std::copy(s, s + src, d);
        }
    }
    return rows;
}

bool decodedWithoutPlan(const ArchivedImage& im) {
    const int bpp = im.format & 0x3F;
    return (im.flags & 0x20) && (im.flags & 0x04) && (bpp <= 4 || !(im.flags & 0x10));
}

struct Tally {
    int checked = 0, matched = 0;
    std::vector<std::string> failures;
};

void checkFolder(const std::string& folder, Tally& t) {
    const fs::path dir = fs::path(TQV_VECTORS_DIR) / folder;
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".tqv") continue;
        const std::string name = entry.path().stem().string();
        const auto images = readArchive(readFile(entry.path()));
        for (std::size_t i = 0; i < images.size(); ++i) {
            const ArchivedImage& im = images[i];
            if (!decodedWithoutPlan(im)) continue;
            const fs::path bmpPath = dir / (name + "." + std::to_string(i) + ".bmp");
            if (!fs::exists(bmpPath)) continue;
            const auto bmp = readFile(bmpPath);
            const int bpp = im.format & 0x3F;
            ++t.checked;
            const std::string label = folder + "/" + name + "." + std::to_string(i);
            std::vector<std::uint8_t> px(packedStride(im.width, bpp) * std::size_t(im.height), 0);
            DecodeContext ctx;
            ctx.reader.reset(im.payload.data(), im.payload.size());
            try {
                decodeContextModel(ctx, px.data(), std::uint16_t(im.width), std::uint16_t(im.height), bpp);
            } catch (const Error& e) {
                t.failures.push_back(label + ": " + e.what());
                continue;
            }
            if (!ctx.reader.consumedExactly()) {
                t.failures.push_back(label + ": payload not consumed exactly");
                continue;
            }
            const auto rows = dibRows(px, im.width, im.height, bpp);
            const std::size_t off = le(bmp.data() + 10, 4);
            if (bmp.size() != off + rows.size() || !std::equal(rows.begin(), rows.end(), bmp.begin() + std::ptrdiff_t(off))) {
                t.failures.push_back(label + ": pixels differ");
                continue;
            }
            ++t.matched;
        }
    }
}

TEST(ContextModelVectors, DecodeEveryPlanlessVectorToItsBitmap) {
    Tally t;
    checkFolder("contextmodel", t);
    checkFolder("mixed", t);
    if (t.checked == 0) GTEST_SKIP() << "no vectors at " << TQV_VECTORS_DIR;
    for (const auto& f : t.failures) ADD_FAILURE() << f;
    std::printf("context-model vectors without a plan: %d of %d byte-exact\n", t.matched, t.checked);
    EXPECT_EQ(t.matched, t.checked);
}

}  // namespace
}  // namespace tqv
