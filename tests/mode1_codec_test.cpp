// The mode-1 codec: what a round trip cannot pin (contexts, escape coding,
// training amounts, class boundaries, margins), the refusals, and round trips
// of planes and colour images through the payload.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/archive_source.h"
#include "output/extract.h"
#include "payload/payload.h"
#include "methods/mode1/mode1_channel.h"
#include "methods/mode1/mode1_codec.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

using namespace mode1;

// An encoder stand-in that records every interval and decision it is given.
struct RecordingCoder {
    static constexpr bool kDecoding = false;
    struct Op {
        bool isBit;
        std::uint32_t a, b, c;  // lo, freq, total; or c0, c1 for a decision
        int bit;
        bool operator==(const Op&) const = default;
    };
    std::vector<Op> ops;
    void update(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) { ops.push_back({false, lo, freq, total, 0}); }
    int bit(std::uint32_t c0, std::uint32_t c1, int b) {
        ops.push_back({true, c0, c1, 0, b});
        return b;
    }
};
RecordingCoder::Op interval(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) { return {false, lo, freq, total, 0}; }

// A decoder stand-in that returns scripted targets and always decides 1,
// standing for a corrupt stream.
struct ScriptedDecoder {
    static constexpr bool kDecoding = true;
    std::vector<std::uint32_t> targets;
    std::size_t next = 0;
    std::uint32_t target(std::uint32_t) { return targets.at(next++); }
    void update(std::uint32_t, std::uint32_t, std::uint32_t) {}
    int bit(std::uint32_t, std::uint32_t, int = 0) { return 1; }
};

// The context of the first sample of an image: all neighbours 72, all
// magnitudes 0.
constexpr int kFirstContext = 24 + 32 + 96 + 288 + 864 + 2592 + 7776 + 23328 + 69984 + 209952;

struct Fixture {
    explicit Fixture(int width, int height = 4, int count = 1, int level = 0)
        : channels(count, width, height, level, kDefaultMemoryCap) {
        table.setUp(1);
        for (int k = 0; k < count; ++k) startRow(channels[k]);
    }
    Mode1Channels channels;
    BucketModelTable table;
};

TEST(Mode1Context, FirstSampleOfAnImage) {
    for (int width : {2, 5}) {
        Fixture f(width);
        Mode1Channel& ch = f.channels[0];
        formContext<0>(ch, 0, nullptr, nullptr);
        EXPECT_EQ(ch.pred, 72);
        EXPECT_EQ(ch.ctx, kFirstContext);
        EXPECT_EQ(ch.quiet[0], 0);
        // Activity 0 (bucket class 0) and prediction 72 (level class 3).
        EXPECT_EQ(ch.bucketBase, 24);
    }
    // The channel coded k-th has the bucket models k * 256 ...
    Fixture f(3, 4, 3);
    formContext<0>(f.channels[0], 0, nullptr, nullptr);
    formContext<1>(f.channels[1], 0, &f.channels[0], nullptr);
    formContext<2>(f.channels[2], 0, &f.channels[1], &f.channels[0]);
    EXPECT_EQ(f.channels[1].bucketBase, 256 + 24);
    EXPECT_EQ(f.channels[2].bucketBase, 512 + 24);
}

TEST(Mode1Context, ClassTableBoundaries) {
    struct Row {
        const std::array<std::uint8_t, 512>* table;
        std::vector<std::pair<int, int>> values;  // (v, class)
    };
    const Row rows[] = {
        {&kActivityClass,
         {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {14, 4}, {15, 5}, {35, 5}, {36, 6},
          {103, 6}, {104, 7}, {510, 7}}},
        {&kBucketClass,
         {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {6, 2}, {7, 3}, {10, 3}, {11, 4}, {16, 4}, {17, 5}, {27, 5}, {28, 6},
          {52, 6}, {53, 7}, {510, 7}}},
    };
    for (const Row& r : rows)
        for (auto [v, c] : r.values) EXPECT_EQ((*r.table)[v], c) << "v " << v;
    const std::pair<int, int> levels[] = {{0, 0},    {5, 0},    {6, 8},    {10, 8},   {11, 16},  {36, 16},
                                          {37, 24},  {98, 24},  {99, 32},  {154, 32}, {155, 40}, {236, 40},
                                          {237, 48}, {248, 48}, {249, 56}, {255, 56}};
    for (auto [p, c] : levels) EXPECT_EQ(kLevelClass[p], c) << "pred " << p;
    EXPECT_EQ(kLevelClass.size(), 256u);
}

// The features of a few chosen neighbourhoods of the first row: the level
// feature at 22/23 and 216/217, and the band of NE - pred with e = 0.
TEST(Mode1Context, FeatureBoundaries) {
    struct Case {
        int above, next;  // every sample of the row above, and the one right of column 0 there
        int q0, q4;
    };
    const Case cases[] = {{22, 22, 0, 1}, {23, 23, 1, 1}, {216, 216, 1, 1}, {217, 217, 2, 1},
                          {100, 101, 1, 1}, {100, 99, 1, 1}, {100, 102, 1, 2}, {100, 98, 1, 0}};
    for (const Case& c : cases) {
        Fixture f(4);
        Mode1Channel& ch = f.channels[0];
        // Make the current row the row above, then start the next one.
        for (int x = 0; x < 4; ++x) ch.rows[0][x] = {std::uint8_t(x == 1 ? c.next : c.above), 0};
        startRow(ch);
        formContext<0>(ch, 0, nullptr, nullptr);
        EXPECT_EQ(ch.pred, c.above);
        EXPECT_EQ(featureOf(ch.ctx, 0), c.q0) << c.above << " " << c.next;
        EXPECT_EQ(featureOf(ch.ctx, 4), c.q4) << c.above << " " << c.next;
    }
}

// Training reads the features back from the context: every digit, with the
// activity part at its extremes, and the split of the digits into five and four.
TEST(Mode1Context, FeaturesReadBackFromTheContext) {
    const int digitSets[][9] = {{0, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 0, 2, 1, 0, 2, 1, 0, 2},
                                {2, 2, 2, 2, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 2, 1, 2}, {2, 1, 0, 0, 1, 2, 2, 0, 1}};
    for (const auto& digits : digitSets)
        for (int low : {0, 31}) {
            int ctx = low;
            for (int c = 0; c < 9; ++c) ctx += kFeatureWeight[c] * digits[c];
            int q[9];
            featuresOf(ctx, q);
            for (int c = 0; c < 9; ++c) {
                EXPECT_EQ(q[c], digits[c]) << "ctx " << ctx << " feature " << c;
                EXPECT_EQ(featureOf(ctx, c), digits[c]) << "ctx " << ctx << " feature " << c;
            }
        }
}

TEST(Mode1Context, RowMargins) {
    for (int width : {1, 2, 3, 7}) {
        SCOPED_TRACE("width " + std::to_string(width));
        Fixture f(width);
        Mode1Channel& ch = f.channels[0];
        for (int x = 0; x < width; ++x) ch.rows[0][x] = {std::uint8_t(10 + x), std::uint8_t(1 + x)};
        startRow(ch);
        const Entry* above = ch.rows[1];
        auto same = [](Entry a, Entry b) { return a.value == b.value && a.magnitude == b.magnitude; };
        // Left margin of the new row: the first entries of the row above, mirrored.
        for (int k = 0; k < 4; ++k) EXPECT_TRUE(same(ch.rows[0][-1 - k], above[k])) << k;
        // Right margin of the finished row: its last entries, mirrored; a row
        // one sample wide gets the blank entry in its last margin entry.
        for (int k = 0; k < 6; ++k) {
            const Entry want = width - 1 - k >= -4 ? above[width - 1 - k] : kBlankEntry;
            EXPECT_TRUE(same(above[width + k], want)) << k;
        }
    }
}

// Residual codes 5, 6, 254 and 255 of the first sample (L = 0): the model
// symbol, then the escape value through the bucket model of its block.
TEST(Mode1Escape, ResidualCodes) {
    struct Case {
        int code;
        int symbol, escape;
    };
    const Case cases[] = {{5, 5, 0}, {6, 6, 0}, {254, 6, 124}, {255, 5, 125}, {4, 4, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        Fixture f(4);
        Mode1Channel& ch = f.channels[0];
        const int sample = (ch.tables.remap()[c.code] + 72) & 255;
        RecordingCoder rec;
        EXPECT_EQ(codeSample<0>(ch, 0, rec, f.table, nullptr, nullptr, sample), sample);
        static constexpr std::uint32_t kFreqBelow[7] = {0, 8, 10, 12, 14, 16, 19};
        std::vector<RecordingCoder::Op> want = {interval(kFreqBelow[c.symbol], c.symbol == 0 ? 8 : c.symbol < 5 ? 2 : 3, 22)};
        if (c.escape >= 0) {
            const int bucket = bucketOf(c.escape);
            static constexpr std::uint32_t kBucketBelow[8] = {0, 205, 329, 476, 559, 607, 623, 631};
            static constexpr std::uint32_t kBucketFreq[8] = {205, 124, 147, 83, 48, 16, 8, 4};
            want.push_back(interval(kBucketBelow[bucket], kBucketFreq[bucket], 635));
            for (int j = bucket - 2; j >= 0; --j) want.push_back({true, 60, 36, 0, (c.escape >> j) & 1});
            // Symbol 5 escapes to the upper half of the block, symbol 6 to the lower.
            const int used = 24 + (c.symbol == 5 ? 128 : 0);
            EXPECT_NE(f.table[used].total, 635);
            EXPECT_EQ(f.table[used ^ 128].total, 635);
        }
        EXPECT_EQ(rec.ops, want);
    }
}

// A corrupt stream can give escape values up to 127: the code wraps modulo 256.
TEST(Mode1Escape, TooLargeEscapeWraps) {
    struct Case {
        std::uint32_t symbolTarget;
        int sample;
    };
    // Symbol 6 with 127: code (6 + 254) mod 256 = 4, residual +2; symbol 5: code 3, residual -2.
    const Case cases[] = {{21, 74}, {17, 70}};
    for (const Case& c : cases) {
        Fixture f(4);
        ScriptedDecoder dec;
        dec.targets = {c.symbolTarget, 634};
        EXPECT_EQ(codeSample<0>(f.channels[0], 0, dec, f.table, nullptr, nullptr), c.sample);
        EXPECT_EQ(dec.next, 2u);
    }
}

// The training after one sample, checked over the whole model array.
TEST(Mode1Training, AmountsAfterFirstSample) {
    struct Case {
        const char* name;
        std::uint16_t presetHead;  // of the first context, 0 for fresh
        std::vector<std::pair<int, int>> changed;  // (context, amount added at symbol 0)
    };
    std::vector<std::pair<int, int>> full = {{kFirstContext, 32 + 17}, {kFirstContext + 1, 11 + 7}};
    for (int w : kFeatureWeight)
        for (int d : {-w, w}) {
            full.push_back({kFirstContext + d, 6});
            full.push_back({kFirstContext + d + 1, 4});
        }
    const Case cases[] = {
        // All features at 1: the mirror is the context itself; activity class 0
        // has no lower neighbour.
        {"young", 0, full},
        // Past 3276 after coding: only the mirror and ctx + 1 of the first steps.
        {"head limit", 3250, {{kFirstContext, 32 + 17}, {kFirstContext + 1, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(4);
        Mode1Channel& ch = f.channels[0];
        SevenSymbolModel fresh;
        fresh.init();
        if (c.presetHead) {
            SevenSymbolModel preset = fresh;
            preset.head = c.presetHead;
            preset.freq[0] = std::uint16_t(c.presetHead - 14);
            storeModel(ch.models[kFirstContext], preset);
        }
        const SevenSymbolModel start = loadModel(ch.models[kFirstContext]);
        RecordingCoder rec;
        codeSample<0>(ch, 0, rec, f.table, nullptr, nullptr, 72);
        std::vector<int> added(kContextCount, 0);
        for (auto [i, a] : c.changed) added[i] += a;
        for (int i = 0; i < kContextCount; ++i) {
            const SevenSymbolModel& was = i == kFirstContext ? start : fresh;
            const SevenSymbolModel m = loadModel(ch.models[i]);
            ASSERT_EQ(m.freq[0], was.freq[0] + added[i]) << "context " << i;
            ASSERT_EQ(m.head, was.head + added[i]) << "context " << i;
            for (int s = 1; s < 7; ++s) ASSERT_EQ(m.freq[s], was.freq[s]) << "context " << i;
        }
        for (int b = 0; b < BucketModelTable::kSize; ++b) ASSERT_EQ(f.table[b].total, 635) << b;
    }
}

// Counts that wrapped through training: the encoder refuses a symbol with an
// empty interval, the decoder a model without a total.
TEST(Mode1Models, WrappedCountsAreRefused) {
    struct Case {
        std::uint16_t head, freq0;
    };
    const Case uncodable[] = {{0x8000 + 14, 0}, {0x8000 + 14, 40000}, {0x8000, 8}};
    for (const Case& c : uncodable) {
        Fixture f(4);
        SevenSymbolModel preset = loadModel(f.channels[0].models[kFirstContext]);
        preset.head = c.head;
        preset.freq[0] = c.freq0;
        storeModel(f.channels[0].models[kFirstContext], preset);
        RecordingCoder rec;
        EXPECT_THROW(codeSample<0>(f.channels[0], 0, rec, f.table, nullptr, nullptr, 72), EncodeRefusal);
    }
    // The decoder meets the same model as a total of 0.
    Fixture f(4);
    SevenSymbolModel empty = loadModel(f.channels[0].models[kFirstContext]);
    empty.head = 0x8000;
    storeModel(f.channels[0].models[kFirstContext], empty);
    const std::uint8_t section[] = {151, 0, 0, 0, 0, 0, 0, 151};
    DecodeContext ctx;
    ctx.reader.reset(section, sizeof section);
    ctx.range.start(ctx.reader);
    try {
        codeSample<0>(f.channels[0], 0, ctx.range, f.table, nullptr, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgReadError);
    }
}

// ---- Round trips ------------------------------------------------------------

// Photo-like samples: smooth shading, texture, noise and a few hard edges.
std::vector<std::uint8_t> photoPixels(int width, int height, int n, std::uint32_t seed, int noise = 6) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(width) * height * n);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < n; ++c) {
                double v = 128 + 70 * std::sin(x * 0.05 + c) * std::cos(y * 0.037 - c) + 20 * std::sin(x * 0.31 + y * 0.23);
                if ((x / 23 + y / 17) % 5 == 0) v = 255 - v;
                v += jitter(rng);
                px[(std::size_t(y) * width + x) * n + c] = std::uint8_t(std::lround(v) & 255);
            }
    return px;
}

struct Slot {
    int slot;
    bool transform = false;
    int bias = 0, c1 = 0, c2 = 0, c3 = 0;
};

struct RoundTrip {
    const char* name;
    int width, height;
    std::uint8_t format;
    int level;
    std::vector<Slot> plan;  // by channel
    bool perChannel = false;
    int kind = 0;  // 0 photo, 1 few values, 2 random bytes
};

// Encodes the pixels with mode 1 and the given plan, writes them as an archive
// and extracts it as the E command does; the BMP must show the pixels.
void roundTrip(int width, int height, std::uint8_t format, int level, const std::vector<Slot>& plan, bool perChannel,
               const std::vector<std::uint8_t>& px) {
    const int n = int(plan.size());
    ImageBuffer im = createImage(std::uint16_t(width), std::uint16_t(height), format & kFormatBppMask,
                                 (format & kFormatPalette) != 0, true);
    im.format = format;
    im.pixels = px;
    for (std::size_t i = 0; i < im.palette.size(); ++i) im.palette[i] = std::uint8_t(i * 7);
    PayloadOptions o;
    o.model = true;
    o.plan = true;
    o.perChannel = perChannel;
    o.remapLevel = level;
    for (int i = 0; i < n; ++i) {
        PlanEntry& e = o.entry[i];
        e.slot = std::uint8_t(plan[i].slot);
        e.mode = 1;
        e.fast = true;
        e.transform = plan[i].transform;
        e.bias = std::uint8_t(plan[i].bias);
        e.c1 = plan[i].c1;
        e.c2 = plan[i].c2;
        e.c3 = plan[i].c3;
    }
    const EncodedPayload enc = encodePayload(im, o);
    ASSERT_EQ(enc.remapLevel, (format & kFormatBppMask) == 8 && !(format & kFormatGray) ? 0 : level);
    ArchiveWriter w;
    w.compressedImage(im, enc.flags, enc.bytes);
    ArchiveReader reader(std::make_unique<BufferSource>(w.take()));
    const auto files = extractAllToBmp(reader, "mode1.tqv");
    ASSERT_EQ(files.size(), 1u);
    // 32-bit images are shown as 24-bit.
    const int shown = n == 4 ? 3 : n;
    const std::optional<testsupport::Rows> bmpRows = testsupport::rowsOfBmp(files[0], std::size_t(width) * shown);
    ASSERT_TRUE(bmpRows.has_value());
    const std::vector<std::uint8_t> rows = testsupport::joined(*bmpRows);
    ASSERT_EQ(rows.size(), px.size() / n * shown);
    std::size_t bad = 0;
    for (std::size_t k = 0; k < px.size() / n; ++k)
        for (int c = 0; c < shown; ++c) bad += px[k * n + c] != rows[k * shown + c];
    EXPECT_EQ(bad, 0u);
}

std::vector<std::uint8_t> pixelsFor(const RoundTrip& t, std::uint32_t seed) {
    const int n = int(t.plan.size());
    if (t.kind == 0) return photoPixels(t.width, t.height, n, seed);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(t.width) * t.height * n);
    if (t.kind == 1) {
        // A graphic: runs of a few index values.
        static constexpr std::uint8_t kValues[5] = {0, 17, 90, 206, 255};
        std::uint8_t v = 0;
        for (auto& b : px) {
            if (rng() % 9 == 0) v = kValues[rng() % 5];
            b = v;
        }
    } else {
        for (auto& b : px) b = std::uint8_t(rng());
    }
    return px;
}

TEST(Mode1RoundTrip, PlanesAndColourImages) {
    const std::vector<Slot> rgb = {{0}, {1}, {2}};
    const std::vector<Slot> rgbT = {{0}, {1, true, 17}, {2, true, 201, -30, 100}};
    const std::vector<Slot> rgbPerm = {{2, true, 3, -64, 191}, {0}, {1, true, 128}};
    const std::vector<Slot> rgba = {{0}, {1}, {2}, {3}};
    const std::vector<Slot> rgbaT = {{1}, {2, true, 9, 100, 30}, {0}, {3, true, 200, -64, 33, 191}};
    // Slot 3 naming channel 1: its transform reads the previous pixel's bytes.
    const std::vector<Slot> rgbaLow3 = {{0}, {3, true, 5, 40, -20, 90}, {1, true, 7}, {2, true, 0, 64, 64}};
    const RoundTrip cases[] = {
        {"gray L0", 61, 47, 0x48, 0, {{0}}},
        {"gray L1", 61, 47, 0x48, 1, {{0}}},
        {"gray L15", 61, 47, 0x48, 15, {{0}}},
        {"gray random bytes", 40, 30, 0x48, 0, {{0}}, false, 2},
        {"palette graphic", 70, 40, 0x88, 0, {{0}}, false, 1},
        {"plain 8-bit", 50, 20, 0x08, 0, {{0}}},
        {"gray width 1", 1, 40, 0x48, 0, {{0}}},
        {"gray width 2", 2, 30, 0x48, 2, {{0}}},
        {"gray width 3", 3, 20, 0x48, 0, {{0}}, false, 2},
        {"gray height 1", 300, 1, 0x48, 0, {{0}}},
        {"gray wide", 4100, 3, 0x48, 0, {{0}}},
        {"rgb plain", 45, 33, 24, 0, rgb},
        {"rgb transforms", 45, 33, 24, 0, rgbT},
        {"rgb permuted, negative coefficients, L3", 45, 33, 24, 3, rgbPerm},
        {"rgb random bytes", 20, 20, 24, 0, rgbT, false, 2},
        {"rgb width 1", 1, 25, 24, 0, rgbT},
        {"rgb width 2", 2, 9, 24, 0, rgbPerm},
        {"rgb width 3", 3, 7, 24, 1, rgbT},
        {"rgba plain", 29, 17, 32, 0, rgba},
        {"rgba permuted, slot 3 transform, L2", 29, 17, 32, 2, rgbaT},
        {"rgba slot 3 below channel 3", 29, 17, 32, 0, rgbaLow3},
        {"rgba width 1", 1, 12, 32, 0, rgbaT},
        {"rgba width 2", 2, 5, 32, 0, rgbaLow3, false, 2},
        {"rgba wide", 2100, 2, 32, 0, rgbaT},
        {"per-channel rgb", 33, 21, 24, 1, rgbPerm, true},
    };
    std::uint32_t seed = 1;
    for (const RoundTrip& t : cases) {
        SCOPED_TRACE(t.name);
        const std::vector<std::uint8_t> px = pixelsFor(t, seed++);
        roundTrip(t.width, t.height, t.format, t.level, t.plan, t.perChannel, px);
    }
}

TEST(Mode1Refusals, ColourImageNeedsThreeOrFourChannelsAndAPermutation) {
    struct Case {
        const char* name;
        int channels;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"1 channel", 1, {0, 1, 2, 3}},
        {"2 channels", 2, {0, 1, 2, 3}},
        {"3 channels naming channel 3", 3, {0, 3, 1, 2}},
        {"4 channels, one slot twice", 4, {0, 1, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> payload = {151, 0, 0, 0, 0, 0, 151};
        DecodeContext ctx;
        ctx.reader.reset(payload.data(), payload.size());
        ctx.params.channelCount = c.channels;
        ctx.params.channelMode = 1;
        ctx.params.fastFlag = true;
        for (int k = 0; k < 4; ++k) ctx.params.plan.order[k] = std::uint8_t(c.order[k]);
        std::vector<std::uint8_t> px(4 * 4 * 4);
        try {
            decodeMode1Image(ctx, px.data(), 4, 4);
            ADD_FAILURE() << "not refused";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError);
        }
        std::vector<std::uint8_t> out;
        EncodeContext enc(out);
        enc.params = ctx.params;
        EXPECT_THROW(encodeMode1Image(enc, px.data(), 4, 4), EncodeRefusal);
    }
}

// A large smooth image: the busiest models rescale, their training stops, and
// bucket models rescale; the round trip still holds.
TEST(Mode1RoundTrip, MatureModels) {
    const int w = 512, h = 384;
    std::vector<std::uint8_t> px(std::size_t(w) * h);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[std::size_t(y) * w + x] = std::uint8_t((x / 4 + y / 8 + int(rng() % 3)) & 255);
    // The channel-level loop, to inspect the models afterwards.
    std::vector<std::uint8_t> out;
    EncodeContext enc(out);
    enc.params.channelMode = 1;
    enc.params.fastFlag = true;
    Mode1Channels channels(1, w, h, 0, kDefaultMemoryCap);
    Mode1Channel& ch = channels[0];
    enc.buckets.setUp(1);
    enc.range.start(enc.writer);
    int young = 0;
    for (int y = 0; y < h; ++y) {
        startRow(ch);
        for (int x = 0; x < w; ++x) {
            codeSample<0>(ch, x, enc.range, enc.buckets, nullptr, nullptr, px[std::size_t(y) * w + x]);
            young += headOf(ch.models[ch.ctx]) < 16384;
        }
    }
    int rescaled = 0;
    for (int i = 0; i < kContextCount; ++i) rescaled += (headOf(ch.models[i]) & 0x8000) != 0;
    int bucketsRescaled = 0;
    for (int b = 0; b < 256; ++b) bucketsRescaled += enc.buckets[b].inc < 384;
    EXPECT_GT(rescaled, 0);
    EXPECT_GT(w * h - young, w * h / 4);
    EXPECT_GT(bucketsRescaled, 0);

    // And the same image through the archive.
    roundTrip(w, h, 0x48, 0, {{0}}, false, px);
}


// The channel state is checked against the context's memory cap before it is
// allocated; an image without samples is one empty section.
TEST(Mode1Refusals, MemoryCapAndEmptyImages) {
    std::vector<std::uint8_t> px(64 * 3);
    DecodeContext ctx;
    const std::uint8_t section[] = {151, 0, 0, 0, 0, 0, 151};
    ctx.reader.reset(section, sizeof section);
    ctx.params.channelCount = 3;
    ctx.params.channelMode = 1;
    ctx.params.fastFlag = true;
    ctx.memoryCap = 3 * std::uint64_t(kContextCount) * sizeof(SevenSymbolModel);
    try {
        decodeMode1Image(ctx, px.data(), 8, 8);
        ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgOutOfMemory);
    }

    for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
        std::vector<std::uint8_t> out;
        EncodeContext enc(out);
        enc.params.channelMode = 1;
        enc.params.fastFlag = true;
        encodeMode1Plane(enc, px.data(), std::uint16_t(w), std::uint16_t(h));
        enc.writer.finish();
        DecodeContext dec;
        dec.reader.reset(out.data(), out.size());
        dec.params = enc.params;
        decodeMode1Plane(dec, px.data(), std::uint16_t(w), std::uint16_t(h));
        EXPECT_TRUE(dec.reader.consumedExactly());
    }
}


// Slot 3 naming channel 1: its transform adds the bytes just before its own,
// reaching into the previous pixel; before the first pixel they read as zero.
TEST(Mode1Transforms, SlotThreeBelowChannelThree) {
    const int w = 5, h = 3, n = 4;
    const std::vector<std::uint8_t> px = photoPixels(w, h, n, 99);
    DecodeParams p;
    p.channelCount = n;
    p.channelMode = 1;
    p.fastFlag = true;
    // Channel 1 in slot 3, the others in slots 0, 1, 2.
    const int slots[4] = {0, 3, 1, 2};
    for (int i = 0; i < n; ++i) {
        p.plan.entry[i].slot = std::uint8_t(slots[i]);
        p.plan.order[slots[i]] = std::uint8_t(i);
    }
    PlanEntry& e = p.plan.entry[1];
    e.transform = true;
    e.bias = 11;
    e.c1 = 50;
    e.c2 = -30;
    e.c3 = 100;
    std::vector<std::uint8_t> out;
    EncodeContext enc(out);
    enc.params = p;
    encodeMode1Image(enc, px.data(), w, h);

    auto decode = [&](bool transform) {
        DecodeContext dec;
        dec.reader.reset(out.data(), out.size());
        dec.params = p;
        dec.params.plan.entry[1].transform = transform;
        std::vector<std::uint8_t> got(px.size());
        decodeMode1Image(dec, got.data(), w, h);
        EXPECT_TRUE(dec.reader.consumedExactly());
        return got;
    };
    EXPECT_TRUE(decode(true) == px);
    // Without the transform the channel shows the decoded values themselves.
    const std::vector<std::uint8_t> raw = decode(false);
    for (int i = 0; i < w * h; ++i) {
        auto at = [&](int k) -> int { return k >= 0 ? px[k] : 0; };
        const int f = i * n + 1;
        const int want = raw[f] + e.bias + ((e.c1 * at(f - 3) + e.c2 * at(f - 2) + e.c3 * at(f - 1) + 64) >> 7);
        EXPECT_EQ(px[f], want & 255) << "pixel " << i;
    }
}


// Damaged sections decode to some pixels or a read error, never anything
// worse (the sanitizer build runs this too).
TEST(Mode1Robustness, DamagedSections) {
    std::mt19937 rng(5);
    for (int n : {1, 4}) {
        const int w = 23, h = 11;
        const std::vector<std::uint8_t> px = photoPixels(w, h, n, 3, 40);
        DecodeParams p;
        p.channelCount = n;
        p.channelMode = 1;
        p.fastFlag = true;
        for (int i = 0; i < n; ++i) p.plan.entry[i].slot = std::uint8_t(i);
        p.plan.entry[3].transform = true;
        p.plan.entry[3].c3 = 191;
        std::vector<std::uint8_t> good;
        EncodeContext enc(good);
        enc.params = p;
        if (n == 1) encodeMode1Plane(enc, px.data(), w, h);
        else encodeMode1Image(enc, px.data(), w, h);
        for (int trial = 0; trial < 16; ++trial) {
            std::vector<std::uint8_t> bad = good;
            const int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; ++k) bad[1 + rng() % (bad.size() - 1)] ^= std::uint8_t(1 + rng() % 255);
            if (trial % 4 == 0) bad.resize(1 + rng() % bad.size());
            DecodeContext dec;
            dec.reader.reset(bad.data(), bad.size());
            dec.params = p;
            std::vector<std::uint8_t> got(px.size());
            try {
                if (n == 1) decodeMode1Plane(dec, got.data(), w, h);
                else decodeMode1Image(dec, got.data(), w, h);
            } catch (const Error& e) {
                EXPECT_EQ(e.number(), kMsgReadError);
            }
        }
    }
}

}  // namespace
}  // namespace tqv
