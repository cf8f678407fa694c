// The reference vectors coded with the context model and without a channel
// plan, decoded straight through the method and compared with the rows of
// the expected BMP files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/decode_context.h"
#include "methods/contextmodel/contextmodel_codec.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// An image qualifies only if flag bits 0x20 and 0x04 are both set; bit 0x10 rules it out only
// above 4 bits per pixel. Flags 0x34 therefore pass at 4 bpp and are turned away at 8 bpp.
bool decodedWithoutPlan(const ArchiveImage& im) {
    return (im.flags & 0x20) && (im.flags & 0x04) && (im.bpp() <= 4 || !(im.flags & 0x10));
}

// Once checkFolder returns, each checked image has raised either matched or failures by exactly
// one.
struct Tally {
    int checked = 0, matched = 0;
    std::vector<std::string> failures;
};

void checkFolder(const std::string& folder, Tally& t) {
    const fs::path dir = fs::path(TQV_VECTORS_DIR) / folder;
    // A missing folder leaves the tally alone, so the test can skip instead of failing when no
    // vectors are installed.
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".tqv") continue;
        const std::string name = entry.path().stem().string();
        const auto images = readArchive(readFile(entry.path().string()));
        for (std::size_t i = 0; i < images.size(); ++i) {
            const ArchiveImage& im = images[i];
            if (!decodedWithoutPlan(im)) continue;
            // The expected bitmap carries the image's index within its archive: image 1 of a.tqv
            // is compared with a.1.bmp. An image without a bitmap is passed over uncounted.
            const fs::path bmpPath = dir / (name + "." + std::to_string(i) + ".bmp");
            if (!fs::exists(bmpPath)) continue;
            const auto bmp = readFile(bmpPath.string());
            const int bpp = im.bpp();
            // Counted before decoding, so an image whose decoder throws still keeps matched below
            // checked.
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
            // Leftover or overrun payload is a failure in its own right, even if the pixels came
            // out right.
            if (!ctx.reader.consumedExactly()) {
                t.failures.push_back(label + ": payload not consumed exactly");
                continue;
            }
            const auto rows = dibPixelArea(viewerRows(px, im.width, im.height, bpp));
            // Bytes 10 to 13 of a BMP file give the offset of its rows; a file too short for the
            // 14-byte header uses its own size instead, which avoids reading past its end. The
            // size comparison must come before std::equal, which does no bounds check on the
            // bitmap.
            const std::size_t off = bmp.size() < 14 ? bmp.size() : le32(bmp.data() + 10);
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
