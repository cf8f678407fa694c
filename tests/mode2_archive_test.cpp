// Mode-2 images through whole archives: coded by the payload encoder, written
// by the archive writer and extracted to BMP files the way the viewer's E
// command does it; the BMP rows must hold the original samples.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "archive/archive_writer.h"
#include "archive/archive_source.h"
#include "output/extract.h"
#include "payload/payload.h"
#include "tests/mode2_vector_support.h"
#include "tests/mode2_wide_predictions.h"

namespace tqv {
namespace {

ImageBuffer photoImage(int w, int h, int bpp, std::uint8_t extraFormat, unsigned seed) {
    ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), bpp, false, true);
    img.format = std::uint8_t(img.format | extraFormat);
    std::mt19937 rng(seed);
    const int channels = (bpp + 7) / 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                double v = 120 + 80 * std::sin(x * 0.07 + c) * std::cos(y * 0.05) + int(rng() % 7);
                if ((x + 2 * y) % 31 < 3) v = 230 - 50 * c;
                img.pixels[std::size_t(y) * img.stride + std::size_t(x) * std::size_t(channels) + std::size_t(c)] =
                    std::uint8_t(std::lround(std::fmin(255, std::fmax(0, v))));
            }
    return img;
}

std::vector<std::uint8_t> expectedBmpRows(const ImageBuffer& img) {
    const int channels = img.channelCount();
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < std::min(channels, 3); ++c)
                rows.push_back(img.pixels[std::size_t(y) * img.stride + std::size_t(x) * std::size_t(channels) + std::size_t(c)]);
    return rows;
}

void roundTrip(const ImageBuffer& img, const PayloadOptions& options, const char* what) {
    SCOPED_TRACE(what);
    const EncodedPayload payload = encodePayload(img, options);
    ArchiveWriter w;
    w.compressedImage(img, payload.flags, payload.bytes);
    ArchiveReader reader(std::make_unique<BufferSource>(w.take()));
    const auto files = extractAllToBmp(reader, "roundtrip.tqv");
    ASSERT_EQ(files.size(), 1u);
    const auto bmp = mode2test::readBmpRows(files[0]);
    EXPECT_EQ(bmp.width, img.width);
    EXPECT_EQ(bmp.height, img.height);
    EXPECT_TRUE(bmp.rows == expectedBmpRows(img));
}

PayloadOptions mode2Plan(int channels, const std::uint8_t* slots, const bool* transform, const int (*coef)[3], int level) {
    PayloadOptions o = PayloadOptions::whole(Method::Mode2, channels);
    o.remapLevel = level;
    for (int i = 0; i < channels; ++i) {
        o.entry[i].slot = slots[i];
        o.entry[i].transform = transform[i];
        o.entry[i].c1 = coef[i][0];
        o.entry[i].c2 = coef[i][1];
        o.entry[i].c3 = coef[i][2];
    }
    return o;
}

TEST(Mode2Archive, GrayPlanes) {
    for (int level : {0, 2, 15}) {
        PayloadOptions o = PayloadOptions::whole(Method::Mode2, 1);
        o.remapLevel = level;
        roundTrip(photoImage(57, 31, 8, kFormatGray, unsigned(level)), o, "gray plane");
    }
    PayloadOptions automatic = PayloadOptions::whole(Method::Mode2, 1);
    automatic.remapLevel = -1;
    roundTrip(photoImage(40, 1, 8, kFormatGray, 9), automatic, "height 1");
    roundTrip(photoImage(3, 9, 8, kFormatGray, 10), automatic, "width 3");
}

TEST(Mode2Archive, ColourImages) {
    const int none[4][3] = {};
    const int coef[4][3] = {{-64, 191, 0}, {0, 0, 0}, {70, -30, 0}, {20, -50, 90}};
    const bool off[4] = {false, false, false, false};
    const bool refs[4] = {true, true, true, true};
    const std::uint8_t identity[4] = {0, 1, 2, 3};
    const std::uint8_t perm3[3] = {2, 0, 1};
    const std::uint8_t perm4[4] = {1, 2, 0, 3};
    roundTrip(photoImage(45, 23, 24, 0, 1), mode2Plan(3, identity, off, none, 0), "24-bit, no references");
    roundTrip(photoImage(45, 23, 24, 0, 2), mode2Plan(3, perm3, refs, coef, 3), "24-bit, references, permuted");
    roundTrip(photoImage(3, 17, 24, 0, 3), mode2Plan(3, perm3, refs, coef, 0), "24-bit, width 3");
    roundTrip(photoImage(30, 19, 32, 0, 4), mode2Plan(4, identity, off, none, 1), "32-bit, no references");
    roundTrip(photoImage(30, 19, 32, 0, 5), mode2Plan(4, perm4, refs, coef, 0), "32-bit, references, permuted");
}

// What the mode-2 encoder must not write is refused with the reason: rows of
// one or two columns, and a prediction beyond the signed 32-bit range.
TEST(Mode2Archive, RefusedImages) {
    const ImageBuffer beyond = mode2test::withAlpha(mode2test::kBeyond31Rgb, mode2test::kBeyond31Transparent);
    const struct {
        ImageBuffer img;
        PayloadOptions options;
        const char* reason;
    } cases[] = {
        {photoImage(2, 9, 8, kFormatGray, 1), PayloadOptions::whole(Method::Mode2, 1), "three columns"},
        {photoImage(1, 3, 24, 0, 2), PayloadOptions::whole(Method::Mode2, 3), "three columns"},
        {beyond, PayloadOptions::whole(Method::Mode2, 4), "32-bit range"},
    };
    auto refusal = [](const ImageBuffer& img, const PayloadOptions& options) -> std::string {
        try {
            encodePayload(img, options);
        } catch (const EncodeRefusal& r) {
            return r.reason();
        }
        return "not refused";
    };
    for (const auto& c : cases) {
        const std::string reason = refusal(c.img, c.options);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.img.width << "x" << c.img.height << ": " << reason;
    }
    // Per channel, each 8-bit plane of the image is refused the same way.
    const tqv::Method mode2[4] = {Method::Mode2, Method::Mode2, Method::Mode2, Method::Mode2};
    const std::string reason = refusal(photoImage(2, 9, 24, 0, 3), PayloadOptions::perChannelMethods(mode2, 3));
    EXPECT_NE(reason.find("three columns"), std::string::npos) << reason;
}

}  // namespace
}  // namespace tqv
