// Mode-2 round trips through the encoder and decoder entry points, and the
// streams and plans that the decoder refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "codec/decode_context.h"
#include "common/float_mode.h"
#include "methods/mode2/mode2_channel.h"
#include "methods/mode2/mode2_codec.h"
#include "tests/mode2_wide_predictions.h"

namespace tqv {
namespace {

// Smooth shading, texture, noise and a few hard edges, in every channel.
std::vector<std::uint8_t> photoLike(int width, int height, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(width) * std::size_t(height) * std::size_t(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                double v = 128 + 70 * std::sin(x * 0.05 + c) * std::cos(y * 0.04 - c) + 20 * std::sin(x * 0.5 + y * 0.3);
                if ((x / 17 + y / 13) % 5 == 0) v = 40 + c * 60;
                v += int(rng() % 9) - 4;
                px[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels) + std::size_t(c)] =
                    std::uint8_t(std::lround(std::fmin(255, std::fmax(0, v))));
            }
    return px;
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(n);
    for (auto& b : px) b = std::uint8_t(rng());
    return px;
}

struct ColourPlan {
    int channels;
    std::uint8_t order[4];   // order[slot] = channel
    bool transform[4];       // per channel
    int c1[4], c2[4], c3[4]; // per channel
};

void applyPlan(DecodeParams& p, const ColourPlan& cp) {
    p.channelCount = cp.channels;
    for (int slot = 0; slot < cp.channels; ++slot) {
        const int ch = cp.order[slot];
        PlanEntry& e = p.plan.entry[ch];
        e.slot = std::uint8_t(slot);
        e.mode = 2;
        e.fast = true;
        e.transform = cp.transform[ch];
        e.c1 = cp.c1[ch];
        e.c2 = cp.c2[ch];
        e.c3 = cp.c3[ch];
        p.plan.order[slot] = std::uint8_t(ch);
    }
}

std::vector<std::uint8_t> encodePlane(const std::vector<std::uint8_t>& px, int w, int h, int level) {
    std::vector<std::uint8_t> bytes;
    EncodeContext enc(bytes);
    enc.params.remapLevel = level;
    encodeMode2Plane(enc, px.data(), std::uint16_t(w), std::uint16_t(h));
    enc.writer.finish();
    return bytes;
}

std::vector<std::uint8_t> decodePlane(const std::vector<std::uint8_t>& bytes, int w, int h, int level,
                                      bool* exact = nullptr) {
    DecodeContext ctx;
    ctx.reader.reset(bytes.data(), bytes.size());
    ctx.params.remapLevel = level;
    std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) + 1, 0xA5);
    decodeMode2Plane(ctx, px.data(), std::uint16_t(w), std::uint16_t(h));
    if (exact) *exact = ctx.reader.consumedExactly();
    EXPECT_EQ(px.back(), 0xA5) << "wrote past the plane";
    px.pop_back();
    return px;
}

std::vector<std::uint8_t> encodeColour(const std::vector<std::uint8_t>& px, int w, int h, int level,
                                       const ColourPlan& cp) {
    std::vector<std::uint8_t> bytes;
    EncodeContext enc(bytes);
    enc.params.remapLevel = level;
    applyPlan(enc.params, cp);
    encodeMode2Colour(enc, px.data(), std::uint16_t(w), std::uint16_t(h));
    enc.writer.finish();
    return bytes;
}

std::vector<std::uint8_t> decodeColour(const std::vector<std::uint8_t>& bytes, int w, int h, int level,
                                       const ColourPlan& cp, bool* exact) {
    DecodeContext ctx;
    ctx.reader.reset(bytes.data(), bytes.size());
    ctx.params.remapLevel = level;
    applyPlan(ctx.params, cp);
    std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * std::size_t(cp.channels) + 1, 0xA5);
    decodeMode2Colour(ctx, px.data(), std::uint16_t(w), std::uint16_t(h));
    *exact = ctx.reader.consumedExactly();
    EXPECT_EQ(px.back(), 0xA5) << "wrote past the pixel area";
    px.pop_back();
    return px;
}

struct PlaneCase {
    int width, height, level;
    bool noisy;
};

TEST(Mode2RoundTrip, Planes) {
    const PlaneCase cases[] = {
        {64, 48, 0, false}, {64, 48, 3, false}, {96, 40, 15, false}, {37, 29, 0, true},  {31, 17, 2, true},
        {17, 1, 0, false},  {1, 1, 0, false},   {2, 1, 4, true},     {3, 7, 0, true},    {3, 2, 9, false},
        {401, 3, 1, false}, {640, 90, 0, false}, {65535, 2, 0, false},
    };
    for (const PlaneCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " L" << c.level << (c.noisy ? " noise" : ""));
        const std::size_t n = std::size_t(c.width) * std::size_t(c.height);
        const auto px = c.noisy ? noise(n, unsigned(n)) : photoLike(c.width, c.height, 1, unsigned(n));
        const auto bytes = encodePlane(px, c.width, c.height, c.level);
        bool exact = false;
        EXPECT_EQ(decodePlane(bytes, c.width, c.height, c.level, &exact), px);
        EXPECT_TRUE(exact);
    }
}

// A plane without samples has an empty section and writes nothing.
TEST(Mode2RoundTrip, EmptyPlanes) {
    for (auto [w, h] : {std::pair{0, 0}, {5, 0}, {0, 7}}) {
        const std::vector<std::uint8_t> none;
        const auto bytes = encodePlane(none, w, h, 0);
        bool exact = false;
        EXPECT_TRUE(decodePlane(bytes, w, h, 0, &exact).empty());
        EXPECT_TRUE(exact) << w << "x" << h;
    }
}

TEST(Mode2RoundTrip, ColourImages) {
    const ColourPlan plans[] = {
        {3, {0, 1, 2}, {false, false, false}, {}, {}, {}},
        {3, {0, 1, 2}, {false, true, true}, {0, 0, 64}, {0, 0, 64}, {}},
        {3, {2, 1, 0}, {true, false, true}, {-64, 0, 0}, {191, 0, 0}, {}},
        {3, {1, 0, 2}, {true, false, true}, {0, 0, -40}, {0, 0, 150}, {}},
        {3, {0, 2, 1}, {true, true, true}, {0, 0, 100}, {0, 0, -20}, {}},
        {4, {0, 1, 2, 3}, {false, false, false, false}, {}, {}, {}},
        {4, {2, 0, 1, 3}, {true, true, false, true}, {0, 70, 0, 20}, {0, -30, 0, -50}, {0, 0, 0, 90}},
        {4, {1, 2, 0, 3}, {false, true, true, true}, {0, 0, -64, -64}, {0, 0, 191, 32}, {0, 0, 0, 191}},
    };
    struct Size {
        int w, h, level;
    };
    const Size sizes[] = {{40, 24, 0}, {33, 20, 2}, {21, 13, 15}, {3, 3, 0}, {3, 1, 1}, {50, 1, 0}};
    int i = 0;
    for (const ColourPlan& cp : plans)
        for (const Size& s : sizes) {
            SCOPED_TRACE(::testing::Message() << "plan " << (i / int(std::size(sizes))) << " size " << s.w << "x"
                                              << s.h << " L" << s.level);
            ++i;
            const auto px = photoLike(s.w, s.h, cp.channels, unsigned(i));
            const auto bytes = encodeColour(px, s.w, s.h, s.level, cp);
            bool exact = false;
            EXPECT_EQ(decodeColour(bytes, s.w, s.h, s.level, cp, &exact), px);
            EXPECT_TRUE(exact);
        }
}

TEST(Mode2RoundTrip, LargeColourImage) {
    const ColourPlan cp{3, {1, 0, 2}, {false, true, true}, {0, 0, 64}, {0, 0, 64}, {}};
    const int w = 320, h = 90;
    const auto px = photoLike(w, h, 3, 7);
    const auto bytes = encodeColour(px, w, h, 0, cp);
    bool exact = false;
    EXPECT_EQ(decodeColour(bytes, w, h, 0, cp, &exact), px);
    EXPECT_TRUE(exact);
    EXPECT_LT(bytes.size(), px.size() / 2);
}

// The colour form needs three channels or four with channel 3 last.
TEST(Mode2Refusals, ColourPlansWithoutAValidOrder) {
    const ColourPlan twoChannels{2, {0, 1}, {}, {}, {}, {}};
    const ColourPlan fourMisplaced{4, {0, 1, 3, 2}, {}, {}, {}, {}};
    const std::vector<std::uint8_t> bytes = {151, 0, 0, 0, 0, 0, 151};
    for (const ColourPlan& cp : {twoChannels, fourMisplaced}) {
        DecodeContext ctx;
        ctx.reader.reset(bytes.data(), bytes.size());
        applyPlan(ctx.params, cp);
        std::vector<std::uint8_t> px(16 * 4);
        try {
            decodeMode2Colour(ctx, px.data(), 4, 4);
            ADD_FAILURE() << cp.channels << " channels accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError);
        }
        std::vector<std::uint8_t> out;
        EncodeContext enc(out);
        applyPlan(enc.params, cp);
        EXPECT_THROW(encodeMode2Colour(enc, px.data(), 4, 4), EncodeRefusal);
    }
}

// Rows of one or two columns coded by the full predictor (every row of a
// colour image, the rows after the first of a plane) start from columns
// beyond the row above; the encoders write no such image.
TEST(Mode2Refusals, NarrowImages) {
    const ColourPlan rgb{3, {1, 0, 2}, {false, true, true}, {0, 0, 64}, {0, 0, 64}, {}};
    for (int w : {1, 2}) {
        for (int h : {2, 9}) {
            try {
                encodePlane(photoLike(w, h, 1, 3), w, h, 0);
                ADD_FAILURE() << w << "x" << h << " plane coded";
            } catch (const EncodeRefusal& r) {
                EXPECT_NE(r.reason().find("three columns"), std::string::npos) << r.reason();
            }
        }
        for (int h : {1, 4})
            EXPECT_THROW(encodeColour(photoLike(w, h, 3, 4), w, h, 0, rgb), EncodeRefusal) << w << "x" << h;
        // A plane of one row takes only the first-row rule.
        const auto row = photoLike(w, 1, 1, 5);
        bool exact = false;
        EXPECT_EQ(decodePlane(encodePlane(row, w, 1, 0), w, 1, 0, &exact), row);
        EXPECT_TRUE(exact);
    }
    EXPECT_FALSE(mode2TooNarrow(3, 2, true));
    EXPECT_FALSE(mode2TooNarrow(0, 5, true));
    EXPECT_FALSE(mode2TooNarrow(2, 0, true));
}

// Float predictions far beyond 2^24 are coded as the format defines them;
// beyond 2^31 the encoder reports the stream as one it must not write, and
// the decoder reads it back all the same, saturating as the encoder did.
TEST(Mode2RoundTrip, PredictionsBeyondTwentyFourBits) {
    const ColourPlan identity{4, {0, 1, 2, 3}, {}, {}, {}, {}};
    namespace wide = mode2test;
    // The first one's stream is pinned by a digest of its bytes: predictions
    // held to +-2^24 would code other residuals in other contexts.
    const struct {
        const std::uint8_t *rgb, *transparent;
        bool inRange;
        std::uint64_t digest;
    } cases[] = {{wide::kBeyond24Rgb, wide::kBeyond24Transparent, true, 0x93dad37da5e709bcull},
                 {wide::kBeyond31Rgb, wide::kBeyond31Transparent, false, 0}};
    for (const auto& c : cases) {
        const ImageBuffer img = wide::withAlpha(c.rgb, c.transparent);
        std::vector<std::uint8_t> bytes;
        EncodeContext enc(bytes);
        applyPlan(enc.params, identity);
        // The stream is complete either way.
        if (c.inRange) EXPECT_NO_THROW(encodeMode2Colour(enc, img.pixels.data(), wide::kWidth, wide::kHeight));
        else EXPECT_THROW(encodeMode2Colour(enc, img.pixels.data(), wide::kWidth, wide::kHeight), EncodeRefusal);
        enc.writer.finish();
        std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
        for (std::uint8_t b : bytes) digest = (digest ^ b) * 1099511628211ull;
        if (c.digest) {
            EXPECT_EQ(digest, c.digest);
        }
        bool exact = false;
        EXPECT_EQ(decodeColour(bytes, wide::kWidth, wide::kHeight, 0, identity, &exact), img.pixels);
        EXPECT_TRUE(exact);
    }
}

// Ternary symbol 2 with bucket value 127 would be code 256.
TEST(Mode2Refusals, CodeBeyondTheRemapTable) {
    std::vector<std::uint8_t> bytes;
    {
        EncodeContext enc(bytes);
        enc.params.fastFlag = true;
        enc.params.channelMode = 2;
        enc.openSection();
        // The first sample's fresh ternary model (2048, 2816, 2816): symbol 2.
        enc.coder().update(2048 + 2816, 2816, 2048 + 2816 + 2816);
        mode2::Mode2Channel ch;
        mode2::initChannel(ch, 1, 0, 0, 0);
        mode2::firstRowContext(ch);
        codeValue(enc.coder(), enc.buckets[ch.magnitudeContextEven], enc.buckets.params(), 127);
        enc.closeSection();
        enc.writer.finish();
    }
    DecodeContext ctx;
    ctx.reader.reset(bytes.data(), bytes.size());
    std::uint8_t px = 0;
    try {
        decodeMode2Plane(ctx, &px, 1, 1);
        ADD_FAILURE() << "code 256 accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgReadError);
        EXPECT_NE(e.detail().find("remap table"), std::string::npos) << e.detail();
    }
}

TEST(Mode2Refusals, MoreThan1023WeightSlots) {
    mode2::Mode2Channel ch;
    mode2::initChannel(ch, 4, 0, 0, 0);
    ch.slotsUsed = 1021;
    EXPECT_EQ(mode2::newSlot(ch, 7), 1022);
    EXPECT_EQ(mode2::newSlot(ch, 1919), 1023);
    EXPECT_EQ(ch.slotMap[1919], 1023);
    EXPECT_THROW(mode2::newSlot(ch, 8), Error);
}

// Arbitrary bytes decode to some samples, or are refused, but never leave
// the buffers or hang; the flat tail of zeros after the payload end is read
// as zero bytes.
TEST(Mode2Refusals, ArbitraryStreamsStayInBounds) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        auto bytes = noise(3000, seed);
        bytes[0] = 151;
        const int w = int(seed * 13 % 70) + 1, h = int(seed * 7 % 40) + 2;
        {
            DecodeContext ctx;
            ctx.reader.reset(bytes.data(), bytes.size());
            ctx.params.remapLevel = int(seed % 16);
            std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h));
            try {
                decodeMode2Plane(ctx, px.data(), std::uint16_t(w), std::uint16_t(h));
            } catch (const Error& e) {
                EXPECT_EQ(e.number(), kMsgReadError);
            }
        }
        {
            DecodeContext ctx;
            ctx.reader.reset(bytes.data(), bytes.size());
            const ColourPlan cp{4, {2, 0, 1, 3}, {true, true, false, true}, {0, 70, 0, 20}, {0, -30, 0, -50}, {0, 0, 0, 90}};
            applyPlan(ctx.params, cp);
            std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 4);
            try {
                decodeMode2Colour(ctx, px.data(), std::uint16_t(w), std::uint16_t(h));
            } catch (const Error& e) {
                EXPECT_EQ(e.number(), kMsgReadError);
            }
        }
    }
}

// Decodes share nothing: planes and colour images decode side by side on
// several threads and each gives its own image.
TEST(Mode2RoundTrip, DecodesInParallel) {
    const ColourPlan cp{3, {2, 0, 1}, {true, true, true}, {0, 0, 0}, {0, 0, 0}, {}};
    std::vector<std::vector<std::uint8_t>> images, streams;
    for (int i = 0; i < 6; ++i) {
        const bool colour = i % 2 == 1;
        images.push_back(photoLike(60, 40, colour ? 3 : 1, unsigned(100 + i)));
        streams.push_back(colour ? encodeColour(images.back(), 60, 40, i, cp) : encodePlane(images.back(), 60, 40, i));
    }
    std::vector<std::vector<std::uint8_t>> got(images.size());
    std::vector<int> exact(images.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < images.size(); ++i)
        threads.emplace_back([&, i] {
            bool ok = false;
            got[i] = i % 2 ? decodeColour(streams[i], 60, 40, int(i), cp, &ok) : decodePlane(streams[i], 60, 40, int(i), &ok);
            exact[i] = ok;
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(got[i], images[i]) << i;
        EXPECT_TRUE(exact[i]) << i;
    }
}

// The entry points run with flush-to-zero and give the caller's float mode
// back, whatever it was.
TEST(Mode2RoundTrip, RestoresTheCallersFloatMode) {
#ifdef TQV_HAVE_MXCSR
    const int w = 24, h = 16;
    const auto px = photoLike(w, h, 1, 3);
    const auto bytes = encodePlane(px, w, h, 0);
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved & ~0x8040u);  // flush-to-zero and denormals-are-zero off
    bool exact = false;
    EXPECT_EQ(decodePlane(bytes, w, h, 0, &exact), px);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
    _mm_setcsr(saved);
#else
    GTEST_SKIP() << "no MXCSR on this target";
#endif
}

}  // namespace
}  // namespace tqv
