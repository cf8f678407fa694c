// Every match-coded image of the reference archives: its streams must end
// exactly at the end of the payload, and a whole area without a plan must
// give the pixels of the expected BMP.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codec/decode_context.h"
#include "methods/match/match_codec.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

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
    const int bpp = im.bpp();
    const int channels = (bpp + 7) / 8;
    const std::size_t stride = packedStride(im.width, bpp);
    ctx.params.channelCount = channels;
    if (bpp <= 4 || !(im.flags & 0x10)) {
        // With the 0xA5 fill, bytes that the decoder leaves unwritten stand out in the later row
        // comparison instead of passing as zeros.
        res.pixels.assign(stride * std::size_t(im.height), 0xA5);
        decodeMatchStream(ctx, std::uint32_t(stride), res.pixels.size(), res.pixels.data());
    } else {
        // In these cases four bits precede the plan entries; their value is dropped, but the
        // reader has to move past them.
        if (channels >= 3 || (channels == 1 && (im.format & 0x40))) ctx.reader.readBits(4);
        int order[4] = {0, 1, 2, 3}, modes[4] = {}, fasts[4] = {};
        for (int i = 0; i < channels; ++i) {
            // For example, e = 0x36 means slot 2, mode 1, fast 1 and bit 5 set, so another 8 + 16
            // = 24 bits belong to this entry.
            unsigned e = ctx.reader.readBits(6);
            int slot = e & 3;
            order[slot] = i;
            modes[i] = (e >> 2) & 3;
            fasts[i] = (e >> 4) & 1;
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
            // One buffer serves every plane and is not returned, because only the reader's final
            // position is of use here. The reader in ctx runs on from plane to plane, so the slot
            // order must be kept.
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


TEST(MatchVectors, EveryMatchImageDecodesExactly) {
    const fs::path root = TQV_VECTORS_DIR;
    if (!fs::exists(root)) GTEST_SKIP() << "no vectors at " << root;
    int whole = 0, streamsOnly = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path path = entry.path();
        // With position 0, rfind matches only at the start of the name, so my_bad_1.tqv would
        // still be tested.
        if (path.extension() != ".tqv" || path.filename().string().rfind("bad_", 0) == 0) continue;
        const auto images = readArchive(readFile(path.string()));
        for (std::size_t i = 0; i < images.size(); ++i) {
            const ArchiveImage& im = images[i];
            if (!(im.flags & 0x20) || (im.flags & 0x04)) continue;
            SCOPED_TRACE(path.filename().string() + " image " + std::to_string(i));
            StreamResult res;
            // A failed ASSERT returns from the test body, so one image that throws ends the run
            // over the remaining ones; a failed EXPECT lets it go on.
            ASSERT_NO_THROW(res = runMatchStreams(im));
            EXPECT_TRUE(res.consumedExactly);
            // Has to agree with the plan condition in runMatchStreams: on that path the pixels are
            // absent or still lack the channel reconstruction, so only the end of the streams can
            // be checked.
            if (im.bpp() > 4 && (im.flags & 0x10)) {
                ++streamsOnly;
                continue;
            }
            ++whole;
            fs::path bmp = path;
            // For trip.tqv and i = 2 this is trip.2.bmp; i counts every image read from the
            // archive, also those passed over above.
            bmp.replace_extension("." + std::to_string(i) + ".bmp");
            const Rows expected = viewerRows(res.pixels, im.width, im.height, im.bpp());
            const std::optional<Rows> rows =
                rowsOfBmp(readFile(bmp.string()), expected.empty() ? 0 : expected[0].size());
            ASSERT_TRUE(rows.has_value());
            ASSERT_EQ(rows->size(), expected.size());
            for (std::size_t y = 0; y < rows->size(); ++y) ASSERT_EQ((*rows)[y], expected[y]) << "row " << y;
        }
    }
    // Without these two checks, a tree holding no image of one kind would pass with nothing tested
    // for it.
    EXPECT_GT(whole, 0);
    EXPECT_GT(streamsOnly, 0);
    std::printf("match images: %d compared with their BMP, %d with plan (streams checked)\n", whole, streamsOnly);
}

}  // namespace
}  // namespace tqv
