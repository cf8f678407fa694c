// Every match-coded image of the reference archives: its streams must end
// exactly at the end of the payload, and a whole area without a plan must
// give the pixels of the expected BMP.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/match_test_support.h"

namespace tqv::matchtest {
namespace {

namespace fs = std::filesystem;

TEST(MatchVectors, EveryMatchImageDecodesExactly) {
    const fs::path root = TQV_VECTORS_DIR;
    if (!fs::exists(root)) GTEST_SKIP() << "no vectors at " << root;
    int whole = 0, streamsOnly = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const fs::path path = entry.path();
        if (path.extension() != ".tqv" || path.filename().string().rfind("bad_", 0) == 0) continue;
        const auto images = readArchive(readFile(path.string()));
        for (std::size_t i = 0; i < images.size(); ++i) {
            const ArchiveImage& im = images[i];
            if (!(im.flags & 0x20) || (im.flags & 0x04)) continue;
            SCOPED_TRACE(path.filename().string() + " image " + std::to_string(i));
            StreamResult res;
            ASSERT_NO_THROW(res = runMatchStreams(im));
            EXPECT_TRUE(res.consumedExactly);
            if (bppOf(im) > 4 && (im.flags & 0x10)) {
                ++streamsOnly;
                continue;
            }
            ++whole;
            fs::path bmp = path;
            bmp.replace_extension("." + std::to_string(i) + ".bmp");
            const auto expected = bmpRowsOf(im, res.pixels);
            const auto rows = rowsOfBmp(readFile(bmp.string()), expected.empty() ? 0 : expected[0].size());
            ASSERT_EQ(rows.size(), expected.size());
            for (std::size_t y = 0; y < rows.size(); ++y) ASSERT_EQ(rows[y], expected[y]) << "row " << y;
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(streamsOnly, 0);
    std::printf("match images: %d compared with their BMP, %d with plan (streams checked)\n", whole, streamsOnly);
}

}  // namespace
}  // namespace tqv::matchtest
