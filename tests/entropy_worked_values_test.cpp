// Worked values of the bit reader, the range decoder and the adaptive models.
#include <gtest/gtest.h>

#include <vector>

#include "codec/decode_context.h"
#include "entropy/adaptive_models.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

using testsupport::messageOf;

// ---- Bit reader --------------------------------------------------------------

TEST(BitReaderValues, ReadBits) {
    const std::vector<std::uint8_t> b = {0xA5, 0x3C, 0x0F, 0xF0, 0x81, 0x42, 0x24, 0x18};
    {
        BitReader r(b.data(), b.size());
        EXPECT_EQ(r.readBits(8), 0xA5u);  // a word fetched, its lowest byte returned
        EXPECT_EQ(r.bitsHeld(), 24);
        EXPECT_EQ(r.cursor(), 4u);
    }
    {
        BitReader r(b.data(), b.size());
        EXPECT_EQ(r.readBits(28), 0x00F3CA5u);  // 4 bits left held: 0xF
        EXPECT_EQ(r.bitsHeld(), 4);
        // Those 4 bits as bits 0-3, the two lowest bits of the next word (0x81) as bits 4-5.
        EXPECT_EQ(r.readBits(6), 0xFu | (0x81u & 3) << 4);
        EXPECT_EQ(r.bitsHeld(), 30);
        EXPECT_EQ(r.cursor(), 8u);
        EXPECT_EQ(r.readBits(30), 0x18244281u >> 2);
        EXPECT_TRUE(r.consumedExactly());
    }
}

// alignForRange: the cursor steps back over the whole bytes still held.
TEST(BitReaderValues, AlignForRange) {
    struct Case {
        std::vector<int> reads;
        int held;
        std::size_t cursor;
    };
    const Case cases[] = {
        {{}, 0, 0},             // payload start: nothing fetched
        {{19}, 13, 3},          // 13 held: back one byte, the partly read byte abandoned
        {{25}, 7, 4},           // 0 to 7 held: where it is
        {{30, 2}, 0, 4},
        {{6, 6, 6, 6, 6}, 2, 4},
        {{8}, 24, 1},
        {{30, 5}, 29, 5},
    };
    std::vector<std::uint8_t> b(16, 0x5A);
    for (const auto& c : cases) {
        BitReader r(b.data(), b.size());
        for (int n : c.reads) r.readBits(n);
        EXPECT_EQ(r.bitsHeld(), c.held);
        r.alignForRange();
        EXPECT_EQ(r.cursor(), c.cursor);
    }
}

// After a section the reader restarts at the byte behind the closing marker,
// whatever its alignment, and aligning again there does not move it.
TEST(BitReaderValues, RestartAfterSection) {
    std::vector<std::uint8_t> b = {0x01, 151, 0x00, 0, 0, 0, 151, 0x11, 0x22, 0x33, 0x44};
    BitReader r(b.data(), b.size());
    EXPECT_EQ(r.readBits(3), 1u);
    RangeDecoder d;
    d.start(r);  // 3 bits consumed of byte 0: the section starts at byte 1
    d.finish();  // three normalisations read bytes 3 to 5, the scan stops on byte 6
    EXPECT_EQ(r.cursor(), 7u);
    r.alignForRange();
    EXPECT_EQ(r.cursor(), 7u);
    EXPECT_EQ(r.readBits(30), 0x04332211u);
    EXPECT_EQ(r.readBits(2), 1u);
    EXPECT_TRUE(r.consumedExactly());
}

// ---- Range decoder ---------------------------------------------------------

TEST(RangeDecoderValues, StartAndFirstNormalisation) {
    std::vector<std::uint8_t> b = {151, 0x00, 0x12, 0x34, 0x56, 151};
    BitReader r(b.data(), b.size());
    RangeDecoder d;
    d.start(r);
    EXPECT_EQ(d.low(), 0u);
    EXPECT_EQ(d.range(), 128u);
    EXPECT_EQ(r.cursor(), 2u);
    d.normalize();  // 2^7 -> 2^31 in three steps, three more bytes
    EXPECT_EQ(d.range(), 1u << 31);
    EXPECT_EQ(r.cursor(), 5u);
    EXPECT_EQ(d.low(), (0x00u << 23) | (0x12u << 15) | (0x34u << 7) | (0x56u >> 1));
    d.finish();
    EXPECT_TRUE(r.consumedExactly());

    std::vector<std::uint8_t> bad = {150, 0, 0, 0, 0, 151};
    BitReader r2(bad.data(), bad.size());
    EXPECT_EQ(messageOf([&] { d.start(r2); }), kMsgReadError);
}

TEST(RangeDecoderValues, NormalisationBoundary) {
    std::vector<std::uint8_t> b = {151, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        std::uint32_t range;
        std::size_t bytesRead;
    };
    for (const Case& c : {Case{1u << 23, 1}, Case{(1u << 23) + 1, 0}, Case{1u << 15, 2}, Case{1, 3}}) {
        BitReader r(b.data(), b.size());
        RangeDecoder d;
        d.start(r);
        d.setState(c.range, 0);
        d.normalize();
        EXPECT_EQ(r.cursor() - 2, c.bytesRead) << c.range;
        EXPECT_GT(d.range(), 1u << 23);
    }
}

TEST(RangeDecoderValues, TargetClampAndLastSymbolRange) {
    std::vector<std::uint8_t> b = {151, 0, 0, 0, 0, 151};
    BitReader r(b.data(), b.size());
    RangeDecoder d;
    d.start(r);
    const std::uint32_t range = 1u << 31, help = range / 3;  // 715827882, help * 3 < range
    struct Case {
        std::uint32_t low, target;
    };
    for (const Case& c : {Case{0, 0}, Case{help - 1, 0}, Case{help, 1}, Case{3 * help - 1, 2}, Case{3 * help, 2},
                          Case{range - 1, 2}}) {
        d.setState(range, c.low);
        EXPECT_EQ(d.decodeTarget(3), c.target) << c.low;
    }
    // The last symbol keeps the rounding remainder; any other gets help * freq.
    d.setState(range, 3 * help);
    d.decodeTarget(3);
    d.decodeUpdate(2, 1, 3);
    EXPECT_EQ(d.range(), range - 2 * help);
    EXPECT_EQ(d.low(), help);
    d.setState(range, 2 * help);
    d.decodeTarget(3);
    d.decodeUpdate(1, 1, 3);
    EXPECT_EQ(d.range(), help);
    EXPECT_EQ(d.low(), help);
    // decodeBit: t = (range / (c0 + c1)) * c0.
    d.setState(range, 2 * help - 1);
    EXPECT_EQ(d.decodeBit(2, 1), 0);
    EXPECT_EQ(d.range(), 2 * help);
    d.setState(range, 2 * help);
    EXPECT_EQ(d.decodeBit(2, 1), 1);
    EXPECT_EQ(d.range(), range - 2 * help);
    EXPECT_EQ(d.low(), 0u);
}

// finish: the last normalisation reads the coder's bytes (a 151 among them
// does not end anything), then the scan skips up to and including the first
// 151. Without one the section runs off the payload and fails the check.
TEST(RangeDecoderValues, ClosingMarkerScan) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::size_t end;  // cursor after finish
        bool exact;
    };
    const Case cases[] = {
        {{151, 0, 1, 2, 3, 151}, 6, true},
        {{151, 0, 151, 151, 151, 151}, 6, true},           // markers inside the normalised bytes
        {{151, 0, 1, 2, 3, 9, 8, 151}, 8, true},           // junk before the marker
        {{151, 0, 1, 2, 3, 151, 151}, 6, false},           // a spare byte after the marker
        {{151, 0, 1, 2, 3}, 5, false},                     // no closing marker
        {{151, 0, 1, 2, 3, 4, 5, 6}, 8, false},
    };
    for (const auto& c : cases) {
        BitReader r(c.bytes.data(), c.bytes.size());
        RangeDecoder d;
        d.start(r);
        d.finish();
        EXPECT_EQ(r.cursor(), c.end);
        EXPECT_EQ(r.consumedExactly(), c.exact) << c.bytes.size();
    }
    // Cut inside the coder's bytes: the last normalisation reads past the
    // payload, which ends the decode as unreadable at once.
    const std::uint8_t cut[] = {151, 0, 1};
    BitReader r(cut, sizeof cut);
    RangeDecoder d;
    d.start(r);
    try {
        d.finish();
        ADD_FAILURE() << "a section cut inside its bytes was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgReadError);
    }
    EXPECT_FALSE(r.consumedExactly());
}

// ---- Adaptive models -----------------------------------------------------------

// A decoder stand-in that hands out chosen targets and decisions and records
// what the model asked for.
struct ScriptedCoder {
    static constexpr bool kDecoding = true;
    std::uint32_t nextTarget = 0;
    std::vector<int> decisions;
    std::size_t at = 0;
    std::uint32_t lo = 0, freq = 0, total = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;

    std::uint32_t target(std::uint32_t) { return nextTarget; }
    void update(std::uint32_t l, std::uint32_t f, std::uint32_t t) {
        lo = l;
        freq = f;
        total = t;
    }
    int bit(std::uint32_t c0, std::uint32_t c1, int = 0) {
        counts.push_back({c0, c1});
        return at < decisions.size() ? decisions[at++] : 0;
    }
};

TEST(BucketModelValues, FreshModelBucketTargets) {
    const BucketParams p = BucketParams::forMode(1);
    const std::uint32_t firstTarget[9] = {0, 205, 329, 476, 559, 607, 623, 631, 635};
    for (int bucket = 0; bucket < 8; ++bucket) {
        for (std::uint32_t t : {firstTarget[bucket], firstTarget[bucket + 1] - 1}) {
            BucketModel m;
            m.init(p);
            ScriptedCoder c;
            c.nextTarget = t;
            const int v = decodeValue(c, m, p);
            EXPECT_EQ(bucketOf(v), bucket) << "target " << t;
            EXPECT_EQ(c.lo, firstTarget[bucket]);
            EXPECT_EQ(c.total, 635u);
            EXPECT_EQ(int(c.counts.size()), bucket < 2 ? 0 : bucket - 1);
        }
    }
}

TEST(BucketModelValues, FirstDecodeUpdates) {
    const BucketParams p = BucketParams::forMode(0);
    BucketModel m;
    m.init(p);
    ScriptedCoder c;
    c.nextTarget = 500;         // bucket 3: values 4..7, two extra bits
    c.decisions = {1, 0};       // node 1 says 1, node 2 + 1 = 3 says 0
    EXPECT_EQ(decodeValue(c, m, p), 6);
    EXPECT_EQ(m.freq[3], 83 + 384);
    EXPECT_EQ(m.total, 635 + 384);
    EXPECT_EQ(m.pair[1][1], 36 + 64);  // node 1 of bucket 3
    EXPECT_EQ(m.pair[1][0], 60);
    EXPECT_EQ(m.pair[3][0], 60 + 64);  // node 3
    EXPECT_EQ(m.pair[2][0], 60);
    EXPECT_EQ(m.pair[2][1], 36);

    // Mode 2: increment 192, tree step 8.
    const BucketParams p2 = BucketParams::forMode(2);
    BucketModel m2;
    m2.init(p2);
    ScriptedCoder c2;
    c2.nextTarget = 634;  // bucket 7, six decisions of 0
    EXPECT_EQ(decodeValue(c2, m2, p2), 64);
    EXPECT_EQ(m2.freq[7], 4 + 192);
    EXPECT_EQ(m2.pair[57][0], 60 + 8);
}

// Buckets rescale when the total before the update exceeds 16384; the
// increment applied then is already the reduced one. Tree pairs halve when
// the decided count exceeds 16384.
TEST(BucketModelValues, RescaleThresholds) {
    const BucketParams p = BucketParams::forMode(1);
    for (std::uint16_t total : {std::uint16_t(16384), std::uint16_t(16385)}) {
        BucketModel m;
        m.init(p);
        m.total = total;
        ScriptedCoder c;
        c.nextTarget = 0;
        decodeValue(c, m, p);
        if (total == 16384) {
            EXPECT_EQ(m.freq[0], 205 + 384);
            EXPECT_EQ(m.total, 16384 + 384);
            EXPECT_EQ(m.inc, 384);
        } else {
            EXPECT_EQ(m.freq[0], 103 + 368);
            EXPECT_EQ(m.freq[1], 62);
            EXPECT_EQ(m.total, 103 + 62 + 74 + 42 + 24 + 8 + 4 + 2 + 368);
            EXPECT_EQ(m.inc, 368);
        }
    }
    for (std::uint16_t count : {std::uint16_t(16384), std::uint16_t(16385)}) {
        BucketModel m;
        m.init(p);
        m.pair[0][1] = count;
        m.pair[0][0] = 101;
        ScriptedCoder c;
        c.nextTarget = 400;  // bucket 2, one decision at pair 0
        c.decisions = {1};
        EXPECT_EQ(decodeValue(c, m, p), 3);
        if (count == 16384) {
            EXPECT_EQ(m.pair[0][1], 16384 + 64);
            EXPECT_EQ(m.pair[0][0], 101);
        } else {
            EXPECT_EQ(m.pair[0][1], 8193 + 64);
            EXPECT_EQ(m.pair[0][0], 51);
        }
    }
}

TEST(BucketModelValues, IncrementLadder) {
    struct Case {
        int mode;
        std::vector<int> ladder;
    };
    std::vector<int> big, small;
    for (int v = 384; v >= 64; v -= 16) big.push_back(v);
    for (int v = 60; v >= 16; v -= 4) big.push_back(v);
    for (int v = 192; v >= 32; v -= 16) small.push_back(v);
    for (int v = 28; v >= 8; v -= 4) small.push_back(v);
    EXPECT_EQ(big.size(), 1u + 20 + 12);
    EXPECT_EQ(small.size(), 1u + 10 + 6);
    for (const Case& c : {Case{0, big}, Case{2, small}}) {
        const BucketParams p = BucketParams::forMode(c.mode);
        BucketModel m;
        m.init(p);
        for (std::size_t k = 0; k < c.ladder.size() + 3; ++k) {
            EXPECT_EQ(m.inc, c.ladder[std::min(k, c.ladder.size() - 1)]) << "mode " << c.mode << " step " << k;
            rescaleBuckets(m, p);
        }
    }
}

TEST(BucketModelValues, TrainValue) {
    struct Case {
        int mode, value;
        std::uint16_t total;
        int bucketGain;                  // added to the bucket (0: model untouched)
        std::vector<std::pair<int, int>> pairs;  // (pair, bit) walked
        int treeGain;
    };
    const Case cases[] = {
        {1, 0, 635, 100, {}, 40},
        {1, 1, 635, 100, {}, 40},
        {1, 127, 635, 100, {{57, 1}, {59, 1}, {63, 1}, {71, 1}, {87, 1}, {119, 1}}, 40},
        {1, 64, 635, 100, {{57, 0}, {58, 0}, {60, 0}, {64, 0}, {72, 0}, {88, 0}}, 40},
        {1, 5, 635, 100, {{1, 0}, {2, 1}}, 40},
        {2, 3, 635, 94, {{0, 1}}, 6},
        {1, 9, 32768, 100, {{4, 0}, {5, 0}, {7, 1}}, 40},
        {1, 9, 32769, 0, {}, 0},
    };
    for (const auto& c : cases) {
        const BucketParams p = BucketParams::forMode(c.mode);
        BucketModel m;
        m.init(p);
        m.total = c.total;
        BucketModel before = m;
        trainValue(m, c.value, p);
        const int b = bucketOf(c.value);
        EXPECT_EQ(m.freq[b], before.freq[b] + c.bucketGain) << c.value;
        EXPECT_EQ(m.total, std::uint16_t(c.total + c.bucketGain));
        int changed = 0;
        for (int k = 0; k < 122; ++k)
            for (int bit = 0; bit < 2; ++bit) changed += m.pair[k][bit] != before.pair[k][bit];
        EXPECT_EQ(changed, int(c.pairs.size())) << c.value;
        for (auto [k, bit] : c.pairs) EXPECT_EQ(m.pair[k][bit], before.pair[k][bit] + c.treeGain) << k;
    }
    // The weight follows the increment: (inc >> 7) * 32, or (inc >> 5) * 15 in mode 2.
    const BucketParams p = BucketParams::forMode(1);
    BucketModel m;
    m.init(p);
    m.inc = 127;
    trainValue(m, 0, p);
    EXPECT_EQ(m.freq[0], 205 + 4);
    // Training halves a pair whose trained count exceeds 8192.
    m.pair[0][0] = 8193;
    m.pair[0][1] = 7;
    trainValue(m, 2, p);
    EXPECT_EQ(m.pair[0][0], 4097 + 40);
    EXPECT_EQ(m.pair[0][1], 4);
}

TEST(SevenSymbolValues, Rescale) {
    struct Case {
        std::vector<int> before, after;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, {1, 1, 2, 2, 3, 3, 4}},          // smallest 1: halve, rounding up
        {{2, 4, 5, 6, 300, 3, 9}, {1, 2, 2, 2, 100, 1, 3}},      // smallest 2: divide by three, rounding up
        {{0, 8, 8, 8, 8, 8, 8}, {0, 4, 4, 4, 4, 4, 4}},
        {{300, 400, 500, 600, 700, 800, 900}, {100, 134, 167, 200, 234, 267, 300}},  // smallest capped at 256
    };
    for (const auto& c : cases) {
        SevenSymbolModel m;
        m.init();
        int sum = 0;
        for (int k = 0; k < 7; ++k) m.freq[k] = std::uint16_t(c.before[k]);
        rescaleSymbols(m);
        for (int k = 0; k < 7; ++k) {
            EXPECT_EQ(m.freq[k], c.after[k]) << k;
            sum += c.after[k];
        }
        EXPECT_EQ(m.head, 0x8000 + sum);
    }
}

TEST(SevenSymbolValues, DecodeAndRescaleThreshold) {
    SevenSymbolModel m;
    m.init();
    ScriptedCoder c;
    c.nextTarget = 11;  // cumulative 8, 10, 12: symbol 2
    EXPECT_EQ(codeSymbol(c, m), 2);
    EXPECT_EQ(c.lo, 10u);
    EXPECT_EQ(c.total, 22u);
    EXPECT_EQ(m.freq[2], 34);
    EXPECT_EQ(m.head, 54);
    for (std::uint16_t t : {std::uint16_t(8192), std::uint16_t(8193)}) {
        SevenSymbolModel s;
        s.init();
        s.head = std::uint16_t(0x8000 | t);  // the flag does not count in the total
        s.freq[0] = 8180;
        ScriptedCoder d;
        d.nextTarget = 0;
        EXPECT_EQ(codeSymbol(d, s), 0);
        EXPECT_EQ(d.total, t);
        if (t == 8192) {
            EXPECT_EQ(s.freq[0], 8180 + 32);
            EXPECT_EQ(s.head, 0x8000 + 8192 + 32);
        } else {
            EXPECT_EQ(s.freq[0], 2727 + 32);
            EXPECT_EQ(s.head, 0x8000 + 2727 + 1 + 1 + 1 + 1 + 1 + 1 + 32);
        }
    }
}

}  // namespace
}  // namespace tqv
