// Context-model round trips: the encoder's section decoded back, directly
// and through the payload, the archive writer and extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/archive_source.h"
#include "output/extract.h"
#include "payload/payload.h"
#include "tests/contextmodel_support.h"

namespace tqv {
namespace {

using cmtest::Picture;

std::vector<std::uint8_t> encodeSection(const Picture& p) {
    std::vector<std::uint8_t> out;
    EncodeContext ctx(out);
    const auto px = p.packed();
    try {
        encodeContextModel(ctx, px.data(), std::uint16_t(p.width), std::uint16_t(p.height), p.depth);
    } catch (const EncodeRefusal& r) {
        ADD_FAILURE() << r.reason();
    }
    ctx.writer.finish();
    return out;
}

// Encodes, decodes and compares; returns the decoder's view for further checks.
cmtest::Inspected roundTrip(const Picture& p, const std::string& label, bool inspect = false) {
    const auto stream = encodeSection(p);
    const auto want = p.packed();
    std::vector<std::uint8_t> got(want.size() + 1, 0xA5);  // one guard byte
    DecodeContext ctx;
    ctx.reader.reset(stream.data(), stream.size());
    decodeContextModel(ctx, got.data(), std::uint16_t(p.width), std::uint16_t(p.height), p.depth);
    EXPECT_TRUE(ctx.reader.consumedExactly()) << label;
    EXPECT_EQ(got.back(), 0xA5) << label << ": wrote past the pixel area";
    got.pop_back();
    EXPECT_TRUE(got == want) << label << ": pixels differ";
    if (!inspect) return {};
    auto seen = cmtest::decodeInspecting(stream, p.width, p.height, p.depth);
    EXPECT_TRUE(seen.consumed) << label;
    EXPECT_TRUE(seen.pixels == want || seen.codedHeight != p.height) << label;
    return seen;
}

TEST(ContextModelRoundTrip, EveryDepthAndShape) {
    const int depths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32};
    struct Shape {
        int w, h;
    };
    const Shape shapes[] = {{1, 1}, {1, 13}, {13, 1}, {37, 23}, {8, 8}, {9, 5}};
    std::uint32_t seed = 1;
    for (int d : depths) {
        for (const Shape& s : shapes) {
            const int colours = d == 1 ? 2 : std::min(6, 1 << std::min(d, 8));
            roundTrip(cmtest::graphic(s.w, s.h, d, colours, seed++),
                      "graphic d" + std::to_string(d) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
        }
        const int many = d >= 8 ? 120 : (1 << d);
        roundTrip(cmtest::noise(29, 17, d, many, seed++), "noise d" + std::to_string(d));
        roundTrip(cmtest::noise(31, 9, d, 1, seed++), "one colour d" + std::to_string(d));
        roundTrip(Picture{0, 4, d, {}}, "no columns d" + std::to_string(d));
        roundTrip(Picture{4, 0, d, {}}, "no rows d" + std::to_string(d));
    }
}

TEST(ContextModelRoundTrip, FlatAreasAndRunsOfEveryLength) {
    // Bars of every length from 1 to the width, starting at every offset,
    // also ending on the last column, over a flat background.
    const int w = 40, h = 3 * 40;
    Picture p{w, h, 8, std::vector<std::uint32_t>(std::size_t(w) * h, 7)};
    for (int y = 0; y < h; y += 3) {
        const int len = y / 3 + 1;
        const int x0 = (y / 3) % 2 ? w - len : (y * 7) % std::max(1, w - len + 1);
        for (int x = x0; x < x0 + len && x < w; ++x) p.at(x, y) = 200;
    }
    roundTrip(p, "bars");
    roundTrip(Picture{64, 40, 8, std::vector<std::uint32_t>(64 * 40, 0)}, "flat colour 0");
    roundTrip(Picture{64, 40, 1, std::vector<std::uint32_t>(64 * 40, 1)}, "flat colour 1 depth 1");
    // Runs interrupted in the last column only.
    Picture edge{33, 20, 4, std::vector<std::uint32_t>(33 * 20, 3)};
    for (int y = 0; y < 20; y += 2) edge.at(32, y) = 9;
    roundTrip(edge, "last column");
}

TEST(ContextModelRoundTrip, CandidatesEscapesAndStampWrap) {
    // Few-colour strokes reach the candidates and all three lists; the noisy
    // images send thousands of pixels through the candidate stage, so the
    // exclusion stamp wraps many times.
    roundTrip(cmtest::graphic(120, 90, 8, 5, 11, 8), "strokes");
    roundTrip(cmtest::noise(64, 64, 8, 64, 12), "noise 64 colours");
    roundTrip(cmtest::noise(64, 64, 8, 256, 13), "noise 256 colours");
    roundTrip(cmtest::noise(90, 70, 16, 3000, 14), "noise 3000 colours");
    roundTrip(cmtest::noise(90, 70, 24, 8192, 15), "noise 8192 colours, every list long");
}

TEST(ContextModelRoundTrip, BytePlaneModeAbove8192Colours) {
    for (int d : {16, 24, 32}) {
        const Picture p = d == 16 ? cmtest::noise(150, 150, d, 20000, 22) : cmtest::photo(128, 96, d, 21);
        const auto seen = roundTrip(p, "byte planes d" + std::to_string(d), true);
        EXPECT_EQ(seen.codedHeight, p.height * ((d + 7) / 8)) << d;
        EXPECT_LE(seen.colourCount, 256);
    }
    // Exactly 8192 colours stay in one table.
    const auto seen = roundTrip(cmtest::noise(100, 100, 16, 8192, 23), "8192 colours", true);
    EXPECT_EQ(seen.codedHeight, 100);
}

// A 24-bit image of half a megapixel takes its colour table from a bit per
// possible value: the table ascending and complete, the edges of the value
// range and of the bit words included, on both sides of 8192 colours.
TEST(ContextModelRoundTrip, ColourTableOfALarge24BitImage) {
    for (const int colours : {300, 8193}) {
        std::mt19937 rng(31);
        Picture p{1024, 512, 24, std::vector<std::uint32_t>(1024 * 512, 0x123456)};
        std::vector<std::uint32_t> pal = {0, 1, 63, 64, 65, 127, 0xFFFFC0, 0xFFFFFE, 0xFFFFFF};
        for (const std::uint32_t v : cmtest::paletteOf(24, colours, rng))
            if (int(pal.size()) < colours - 1 && std::find(pal.begin(), pal.end(), v) == pal.end()) pal.push_back(v);
        // Scattered, twice each (and the background), so repeats are folded too.
        for (std::size_t i = 0; i < 2 * pal.size(); ++i) p.values[(i * 7919) % p.values.size()] = pal[i % pal.size()];
        const auto seen = roundTrip(p, std::to_string(colours) + " colours", true);
        if (colours < 8192) {
            EXPECT_EQ(seen.colourCount, colours);
            EXPECT_EQ(seen.codedHeight, p.height);
        } else {
            EXPECT_EQ(seen.codedHeight, 3 * p.height);
        }
    }
}

TEST(ContextModelRoundTrip, ThirdLevelIdsPastTheFallbackThresholdAndExhausted) {
    // Fewer than 32 colours, large and noisy: nextId3 passes 53,248 and new
    // slots fall back to slot 15 of their second-level id. The encoder
    // either codes the image exactly or refuses it with a reason.
    const Picture p = cmtest::copied(800, 600, 8, 31, 5, 7);
    std::vector<std::uint8_t> out;
    EncodeContext ctx(out);
    const auto px = p.packed();
    try {
        encodeContextModel(ctx, px.data(), 800, 600, 8);
    } catch (const EncodeRefusal& r) {
        EXPECT_FALSE(r.reason().empty());
        EXPECT_TRUE(out.empty()) << "a refused image leaves nothing behind";
        GTEST_SKIP() << r.reason();
    }
    const auto seen = roundTrip(p, "third-level fallback", true);
    EXPECT_GT(seen.nextId3, 0xD000);
    EXPECT_LE(seen.nextId3, 65535);
    // More contexts than third-level ids: once they run out, new contexts
    // share context record 65,535.
    const auto spent = roundTrip(cmtest::rectangles(1400, 1400, 8, 8, 12, 3, 5), "third-level ids run out", true);
    EXPECT_EQ(spent.nextId3, 65536);
}

TEST(ContextModelRoundTrip, SharedIdEntriesRoundTripOrAreRefused) {
    // First-level ids above 13,599 make the second-level table reach into
    // the third-level one, so a context record may serve neighbourhoods of
    // other classes and meet a pixel whose neighbour symbol has frequency 0
    // there. Starting the first-level ids high puts every image into that
    // regime: each one either comes back exactly or is refused by the
    // encoder, and never with a stream that decodes to something else.
    int refused = 0, exact = 0;
    for (std::uint32_t seed = 0; seed < 24; ++seed) {
        const Picture p = seed % 2 ? cmtest::rectangles(120, 90, 8, 6 + int(seed), 10, 4, seed)
                                   : cmtest::copied(120, 90, 8, 5 + int(seed), 8, seed);
        const int firstId = 13600 + 2000 * int(seed);
        cm::EncoderImage image;
        image.values = p.values;
        std::sort(image.values.begin(), image.values.end());
        image.values.erase(std::unique(image.values.begin(), image.values.end()), image.values.end());
        for (std::uint32_t v : p.values)
            image.indices.push_back(std::uint16_t(std::lower_bound(image.values.begin(), image.values.end(), v) -
                                                  image.values.begin()));
        std::vector<std::uint8_t> stream;
        BitWriter writer(stream);
        RangeEncoder enc;
        enc.start(writer);
        try {
            cm::ContextModelState s(p.width, p.height, 8, kDefaultMemoryCap);
            cm::CmCoder<RangeEncoder> coder(s, enc);
            coder.codeColourTable(&image);
            s.setUpModels();
            s.nextId1 = firstId;
            coder.codeRows(nullptr, 0, image.indices.data());
            enc.finish();
        } catch (const EncodeRefusal& r) {
            EXPECT_NE(r.reason().find("frequency 0"), std::string::npos) << r.reason();
            ++refused;
            continue;
        }
        BitReader reader(stream.data(), stream.size());
        RangeDecoder dec;
        dec.start(reader);
        cm::ContextModelState s(p.width, p.height, 8, kDefaultMemoryCap);
        cm::CmCoder<RangeDecoder> coder(s, dec);
        coder.codeColourTable(nullptr);
        s.setUpModels();
        s.nextId1 = firstId;
        std::vector<std::uint8_t> got(std::size_t(p.width) * std::size_t(p.height));
        coder.codeRows(got.data(), std::size_t(p.width), nullptr);
        dec.finish();
        EXPECT_TRUE(reader.consumedExactly()) << seed;
        EXPECT_TRUE(got == p.packed()) << seed;
        ++exact;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(exact, 0);
}

TEST(ContextModelRoundTrip, RefusesDepthsOutsideOneTo32) {
    std::uint8_t px[64] = {};
    for (int d : {0, 33, 40}) {
        std::vector<std::uint8_t> out;
        EncodeContext ectx(out);
        EXPECT_THROW(encodeContextModel(ectx, px, 2, 2, d), EncodeRefusal) << d;
        const std::uint8_t stream[] = {151, 0, 0, 0, 0, 0, 151};
        DecodeContext dctx;
        dctx.reader.reset(stream, sizeof stream);
        try {
            decodeContextModel(dctx, px, 2, 2, d);
            ADD_FAILURE() << "depth " << d << " decoded";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError);
        }
    }
}

// ---- Through the payload, the archive writer and extraction ----------------

ImageBuffer imageOf(const Picture& p, std::uint8_t extraFormatBits) {
    const bool palette = (extraFormatBits & kFormatPalette) != 0;
    ImageBuffer im = createImage(std::uint16_t(p.width), std::uint16_t(p.height), p.depth, palette, true);
    im.format = std::uint8_t(im.format | (extraFormatBits & kFormatGray));
    const auto px = p.packed();
    std::copy(px.begin(), px.end(), im.pixels.begin());
    for (std::size_t i = 0; i < im.palette.size(); ++i) im.palette[i] = std::uint8_t(i * 37);
    return im;
}

TEST(ContextModelRoundTrip, ArchivesExtractLikeTheirStoredImages) {
    struct Case {
        Picture picture;
        std::uint8_t formatBits;
    };
    std::vector<Case> cases;
    cases.push_back({cmtest::graphic(37, 23, 1, 2, 41), 0});
    cases.push_back({cmtest::graphic(21, 11, 2, 4, 42), kFormatGray});
    cases.push_back({cmtest::graphic(21, 11, 3, 7, 47), kFormatGray});
    cases.push_back({cmtest::graphic(19, 13, 4, 9, 43), kFormatPalette});
    cases.push_back({cmtest::graphic(17, 9, 5, 20, 48), 0});
    cases.push_back({cmtest::graphic(17, 9, 7, 30, 49), kFormatPalette});
    cases.push_back({cmtest::graphic(40, 30, 8, 12, 44), kFormatPalette});
    cases.push_back({cmtest::noise(33, 21, 16, 500, 45), 0});
    cases.push_back({cmtest::photo(64, 48, 24, 46), 0});
    cases.push_back({cmtest::photo(31, 7, 32, 50), 0});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ImageBuffer im = imageOf(cases[i].picture, cases[i].formatBits);
        const EncodedPayload enc = encodePayload(im, PayloadOptions::whole(Method::ContextModel, im.channelCount()));
        ArchiveWriter compressed, stored;
        compressed.compressedImage(im, enc.flags, enc.bytes);
        stored.storedImage(im);

        ArchiveReader reader(std::make_unique<BufferSource>(compressed.bytes()));
        auto back = reader.readImage();
        ASSERT_TRUE(back.has_value()) << i;
        EXPECT_TRUE(back->pixels == im.pixels) << i;

        ArchiveReader a(std::make_unique<BufferSource>(compressed.bytes()));
        ArchiveReader b(std::make_unique<BufferSource>(stored.bytes()));
        EXPECT_EQ(extractAllToBmp(a, "c.tqv"), extractAllToBmp(b, "s.tqv")) << i;
    }
}

}  // namespace
}  // namespace tqv
