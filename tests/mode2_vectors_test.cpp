// The mode-2 reference archives, decoded through the mode-2 entry points and
// compared with the pixel rows of their BMP files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/mode2_vector_support.h"

namespace tqv {
namespace {

namespace fs = std::filesystem;
using namespace mode2test;

std::vector<std::string> mode2Vectors() {
    std::vector<std::string> names;
    const fs::path dir = fs::path(TQV_VECTORS_DIR) / "mode2";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return names;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".tqv") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Mode2Vector : public ::testing::TestWithParam<std::string> {};

TEST_P(Mode2Vector, DecodesThePixelsOfItsBmp) {
    const fs::path dir = fs::path(TQV_VECTORS_DIR) / "mode2";
    const auto images = readArchive(readFile((dir / (GetParam() + ".tqv")).string()));
    ASSERT_FALSE(images.empty());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto px = decodeMode2Payload(images[i]);
        if (!px) GTEST_SKIP() << "image " << i << " takes another path";
        const auto bmp = readBmpRows(readFile((dir / (GetParam() + "." + std::to_string(i) + ".bmp")).string()));
        const int channels = ((images[i].header.format & kFormatBppMask) + 7) / 8;
        const auto got = asBmpPixels(*px, channels);
        ASSERT_EQ(got.size(), bmp.rows.size()) << "image " << i;
        std::size_t first = got.size();
        for (std::size_t k = 0; k < got.size(); ++k)
            if (got[k] != bmp.rows[k]) {
                first = k;
                break;
            }
        EXPECT_EQ(first, got.size()) << "image " << i << ": first difference at byte " << first << " (pixel "
                                     << first / std::size_t(channels == 4 ? 3 : channels) << ")";
    }
}

// Coding a reference image again with its own payload head gives the
// reference payload: the same symbols through the same models, so the same
// bytes in every section up to the coder's closing flush (its last value
// bytes are a free choice within the final interval), and the same length.
TEST_P(Mode2Vector, EncoderReproducesTheReferencePayload) {
    const fs::path dir = fs::path(TQV_VECTORS_DIR) / "mode2";
    const auto images = readArchive(readFile((dir / (GetParam() + ".tqv")).string()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const ArchiveImage& im = images[i];
        const ImageHeader& h = im.header;
        std::vector<std::vector<std::uint8_t>> planes;
        const auto px = decodeMode2Payload(im, &planes);
        if (!px) GTEST_SKIP() << "image " << i << " takes another path";
        DecodeContext head;
        head.reader.reset(im.payload.data(), im.payload.size());
        readPayloadHead(head, h);
        std::vector<std::uint8_t> out;
        EncodeContext enc(out);
        enc.params = head.params;
        writePayloadHead(enc.writer, h.format, enc.params);
        enc.params.channelMode = 2;
        enc.params.fastFlag = true;
        std::vector<std::size_t> sectionEnds;
        if (h.flags & kFlagPerChannel) {
            for (const auto& plane : planes) {
                encodeMode2Plane(enc, plane.data(), h.width, h.height);
                sectionEnds.push_back(out.size());
            }
        } else {
            if ((h.format & kFormatBppMask) == 8) encodeMode2Plane(enc, px->data(), h.width, h.height);
            else encodeMode2Colour(enc, px->data(), h.width, h.height);
            sectionEnds.push_back(out.size());
        }
        enc.writer.finish();
        ASSERT_EQ(out.size(), im.payload.size()) << "image " << i;
        // The flush: a possible carry into the last coder byte, four value bytes, then the closing marker.
        std::vector<bool> free(out.size(), false);
        for (std::size_t end : sectionEnds) {
            ASSERT_EQ(out[end - 1], 151);
            for (std::size_t k = end >= 6 ? end - 6 : 0; k + 1 < end; ++k) free[k] = true;
        }
        std::size_t differing = 0;
        for (std::size_t k = 0; k < out.size(); ++k) differing += !free[k] && out[k] != im.payload[k];
        EXPECT_EQ(differing, 0u) << "image " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, Mode2Vector, ::testing::ValuesIn(mode2Vectors()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string s = info.param;
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Mode2Vector);

}  // namespace
}  // namespace tqv
