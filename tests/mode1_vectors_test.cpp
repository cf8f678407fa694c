// Every mode-1 reference archive decodes to the pixels of its expected BMPs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mode1_vector_support.h"

namespace tqv {
namespace {

using namespace mode1test;

// Walks the archive folder, decodes each 8, 24 or 32-bit image and compares it byte by byte with
// the BMP named after the archive stem and image index. A missing folder skips the test, but a
// folder that yields no comparison fails it through the final count.
TEST(Mode1Vectors, DecodeByteForByte) {
    const std::filesystem::path dir = std::filesystem::path(TQV_VECTORS_DIR) / "mode1";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no vectors at " << dir;
    int checked = 0;
    for (const auto& de : std::filesystem::directory_iterator(dir)) {
        if (de.path().extension() != ".tqv") continue;
        const std::string name = de.path().stem().string();
        const auto images = readArchive(readFile(de.path().string()));
        // The index also advances over skipped depths, so it keeps matching the number in the BMP
        // name.
        for (std::size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(name + " image " + std::to_string(i));
            const ArchiveImage& im = images[i];
            const int bpp = im.header.format & kFormatBppMask;
            // 15/16-bit images are converted on their way to the BMP.
            if (bpp != 8 && bpp != 24 && bpp != 32) continue;
            const auto px = decodeMode1Payload(im);
            ASSERT_TRUE(px.has_value());
            const BmpRows bmp = readBmpRows(readFile((dir / (name + "." + std::to_string(i) + ".bmp")).string()));
            ASSERT_EQ(bmp.width, im.header.width);
            ASSERT_EQ(bmp.height, im.header.height);
            const int n = (bpp + 7) / 8;
            // For 32-bit images the BMP rows carry three bytes per pixel, so the decoded fourth
            // byte is stepped over and not compared.
            const int shown = n == 4 ? 3 : n;
            ASSERT_EQ(bmp.rows.size(), px->size() / n * shown);
            std::size_t bad = 0, first = 0;
            // bad counts differing bytes, while first keeps the pixel index of the earliest one.
            for (std::size_t k = 0; k < px->size() / n; ++k)
                for (int c = 0; c < shown; ++c)
                    if ((*px)[k * n + c] != bmp.rows[k * shown + c] && bad++ == 0) first = k;
            EXPECT_EQ(bad, 0u) << "first differing pixel " << first;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tqv
