// The match method: rules of its model that a round trip cannot pin down,
// hand-built streams for the copy and zero-run rules and for refused streams,
// and round trips of the encoder through the decoder for every stream
// variant (whole areas and channel planes, fast flag, channel modes).
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "codec/decode_context.h"
#include "methods/match/match_codec.h"
#include "methods/match/match_model.h"
#include "methods/match/match_stream_reader.h"

namespace tqv::match {
namespace {

// ---------------------------------------------------------------------------
// Model rules

TEST(MatchModel, DefaultCodeOfA0) {
    PrefixCode pc;
    ASSERT_TRUE(buildPrefixCode(defaultLengths(0), 3, pc));
    ASSERT_EQ(pc.rootWidth, 1);
    // Root index 1 is symbol 0; index 0 links to a table of width 1 whose
    // index 1 is symbol 2 and index 0 symbol 1.
    EXPECT_EQ(pc.tables[1], PrefixCode::kLeaf | 0u);
    const std::uint32_t link = pc.tables[0];
    ASSERT_FALSE(PrefixCode::isLeaf(link));
    ASSERT_EQ(PrefixCode::linkWidth(link), 1);
    EXPECT_EQ(pc.tables[PrefixCode::linkOffset(link) + 1], PrefixCode::kLeaf | 2u);
    EXPECT_EQ(pc.tables[PrefixCode::linkOffset(link) + 0], PrefixCode::kLeaf | 1u);
    // The codes in reading order (first bit lowest).
    EXPECT_EQ(pc.code[0], 1);
    EXPECT_EQ(pc.length[0], 1);
    EXPECT_EQ(pc.code[2], 2);
    EXPECT_EQ(pc.code[1], 0);
    EXPECT_EQ(pc.length[1], 2);
}

TEST(MatchModel, TablesPutShortCodesAndLargerSymbolsHigh) {
    // Lengths 2, 2, 3, 3, 3, 3: root width 2; indices 3 and 2 hold symbols 1
    // and 0; indices 1 and 0 link to width-1 tables (5 over 4, 3 over 2).
    const std::uint8_t lengths[6] = {2, 2, 3, 3, 3, 3};
    PrefixCode pc;
    ASSERT_TRUE(buildPrefixCode(lengths, 6, pc));
    EXPECT_EQ(pc.rootWidth, 2);
    EXPECT_EQ(pc.tables[3], PrefixCode::kLeaf | 1u);
    EXPECT_EQ(pc.tables[2], PrefixCode::kLeaf | 0u);
    const std::uint32_t l1 = pc.tables[1], l0 = pc.tables[0];
    EXPECT_EQ(pc.tables[PrefixCode::linkOffset(l1) + 1], PrefixCode::kLeaf | 5u);
    EXPECT_EQ(pc.tables[PrefixCode::linkOffset(l1) + 0], PrefixCode::kLeaf | 4u);
    EXPECT_EQ(pc.tables[PrefixCode::linkOffset(l0) + 1], PrefixCode::kLeaf | 3u);
    EXPECT_EQ(pc.tables[PrefixCode::linkOffset(l0) + 0], PrefixCode::kLeaf | 2u);
}

TEST(MatchModel, DefaultAlphabetsAreCompleteCodes) {
    for (int a = 0; a < kAlphabetCount; ++a) {
        PrefixCode pc;
        EXPECT_TRUE(buildPrefixCode(defaultLengths(a), kAlphabetSize[std::size_t(a)], pc)) << "A" << a;
    }
    // Spot checks of the transcribed sets.
    EXPECT_EQ(defaultLengths(5)[127], 9);
    EXPECT_EQ(defaultLengths(7)[7], 3);
    EXPECT_EQ(defaultLengths(12)[1], 3);
    EXPECT_EQ(defaultLengths(16)[256], 14);
}

TEST(MatchModel, IncompleteAndOverfullCodesAreRefused) {
    const std::uint8_t incomplete[3] = {1, 2, 0};
    const std::uint8_t overfull[3] = {1, 1, 2};
    const std::uint8_t single[3] = {0, 1, 0};
    PrefixCode pc;
    EXPECT_FALSE(buildPrefixCode(incomplete, 3, pc));
    EXPECT_FALSE(buildPrefixCode(overfull, 3, pc));
    EXPECT_FALSE(buildPrefixCode(single, 3, pc));
}

TEST(MatchModel, DistanceTables) {
    DistanceTable t;
    t.build(100);
    const std::int32_t s100[12] = {100, 1, 200, 101, 99, 2, 300, 201, 199, 102, 98, 3};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t.dist[i], s100[i]) << i;
    // Ring 8 is cut after its eighth entry: 800, 701, 699, 602, 598, 503, 497, 404.
    EXPECT_EQ(t.dist[56], 800);
    EXPECT_EQ(t.dist[63], 404);

    t.build(1);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(t.dist[i], i + 1) << i;

    // Every stride gives 64 distinct distances in 1..16383 and a zero sentinel.
    for (std::uint64_t stride : {0ull, 1ull, 2ull, 3ull, 5ull, 2048ull, 9000ull, 262140ull}) {
        t.build(stride);
        std::vector<std::int32_t> d(t.dist, t.dist + 64);
        std::sort(d.begin(), d.end());
        EXPECT_EQ(std::adjacent_find(d.begin(), d.end()), d.end()) << stride;
        EXPECT_GE(d.front(), 1);
        EXPECT_LE(d.back(), kMaxDistance);
        EXPECT_EQ(t.count[64], 0);
    }
}

TEST(MatchModel, DistanceUsageMovesAndHalves) {
    DistanceTable t;
    t.build(100);
    t.use(3, 10);  // 101 moves to the top
    EXPECT_EQ(t.dist[0], 101);
    EXPECT_EQ(t.dist[1], 100);
    EXPECT_EQ(t.dist[3], 200);
    t.use(1, 10);  // equal counts: 100 does not pass 101
    EXPECT_EQ(t.dist[0], 101);
    EXPECT_EQ(t.count[1], 10);
    // When the first eight entries pull away from the rest after a move, the
    // counts are halved down to the first zero.
    t.build(100);
    for (int i = 0; i < 7; ++i) t.use(i, 30);
    const std::int32_t moving = t.dist[20];
    t.use(20, 25);  // lands at entry 7, 25 above entry 8
    EXPECT_EQ(t.dist[7], moving);
    EXPECT_EQ(t.count[0], 15);
    EXPECT_EQ(t.count[6], 15);
    EXPECT_EQ(t.count[7], 12);
    EXPECT_EQ(t.count[8], 0);
}

TEST(MatchModel, RankTableMovesAndSelectors) {
    Thresholds th;
    th.t[0] = 20, th.t[1] = 12, th.t[2] = 8, th.t[3] = 4, th.t[4] = 2;
    LiteralContexts lc;
    lc.init(false, th);
    // Rank 1 never moves; an equal frequency above is passed.
    lc.update(0, 0);
    lc.update(0, 0);
    EXPECT_EQ(lc.table[0].entry[0].byte, 0);
    EXPECT_EQ(lc.table[0].entry[0].freq, 2);
    lc.update(0, 5);  // frequency 1: passes the zeros, stops below the 2
    EXPECT_EQ(lc.table[0].entry[1].byte, 5);
    EXPECT_EQ(lc.table[0].entry[2].byte, 1);
    EXPECT_EQ(lc.table[0].entry[5].byte, 4);
    lc.update(0, 1);  // frequency 2 equals the top one's: moves above it
    EXPECT_EQ(lc.table[0].entry[0].byte, 5);
    EXPECT_EQ(lc.table[0].entry[1].byte, 0);
    EXPECT_EQ(lc.table[0].count, 4);

    // Selector from the number of entries holding 7/8 of the count.
    struct Case {
        int spread, selector;
    };
    for (Case c : {Case{30, 0}, Case{16, 1}, Case{10, 2}, Case{5, 3}, Case{3, 4}, Case{1, 5}}) {
        lc.init(false, th);
        RankTable& t = lc.table[9];
        t.count = 0;
        for (int i = 0; i < c.spread; ++i) t.entry[i].freq = 8;
        t.count = 8 * c.spread;
        lc.rescale(9);
        EXPECT_EQ(lc.selector[9], c.selector) << c.spread;
    }

    // Halving at the count limit: frequencies >> 1, count their sum.
    lc.init(false, th);
    RankTable& t = lc.table[1];
    t.entry[0].freq = 200;
    t.entry[1].freq = 41;
    t.entry[2].freq = 15;
    t.count = 256;
    lc.rescale(1);
    EXPECT_EQ(t.entry[0].freq, 100);
    EXPECT_EQ(t.entry[1].freq, 20);
    EXPECT_EQ(t.entry[2].freq, 7);
    EXPECT_EQ(t.count, 127);

    // The fast start table.
    lc.init(true, th);
    EXPECT_EQ(lc.table[77].count, 30);
    EXPECT_EQ(lc.table[77].entry[0].freq, 4);
    EXPECT_EQ(lc.table[77].entry[14].freq, 1);
    EXPECT_EQ(lc.table[77].entry[15].freq, 0);
    EXPECT_EQ(lc.countLimit, 4096);
}

// The rank tables as the rules state them, entry by entry.
struct PlainRankTable {
    std::int32_t count = 0;
    RankEntry e[256];
    int selector = 0;

    void update(int i, const Thresholds& th, std::int32_t limit) {
        const std::uint8_t f = std::uint8_t(e[i].freq + 1);
        e[i].freq = f;
        while (i > 0 && e[i - 1].freq <= f) {
            std::swap(e[i], e[i - 1]);
            --i;
        }
        if (++count % 32 == 0 && e[0].freq >= 8) {
            std::int32_t x = (7 * count) >> 3;
            int n = 0;
            while (n < 256) {
                x -= e[n++].freq;
                if (x < 0) break;
            }
            selector = n >= th.t[0] ? 0 : 1;
            while (selector && selector < 5 && th.t[selector] > n) ++selector;
            if (e[0].freq >= 224 || count >= limit) {
                count = 0;
                for (int k = 0; k < 256 && e[k].freq; ++k) count += (e[k].freq >>= 1);
            }
        }
    }
};

TEST(MatchModel, RankTablesFollowTheirRulesOverLongRuns) {
    Thresholds th;
    std::mt19937 rng(3);
    for (bool fast : {false, true}) {
        LiteralContexts lc;
        lc.init(fast, th, true);
        std::vector<PlainRankTable> plain(4);
        for (auto& t : plain) {
            t.count = lc.table[0].count;
            std::copy(lc.table[0].entry, lc.table[0].entry + 256, t.e);
        }
        for (int step = 0; step < 120000; ++step) {
            const unsigned h = rng() % 4;
            // Skewed ranks, now and then a long run of one rank.
            int i = int(rng() % 8 == 0 ? rng() % 256 : rng() % (1 + rng() % 40));
            if (step % 20000 < 600) i = 0;
            lc.update<true>(h, i);
            plain[h].update(i, th, lc.countLimit);
            const RankTable& t = lc.table[h];
            ASSERT_EQ(t.count, plain[h].count) << step;
            ASSERT_EQ(lc.selector[h], plain[h].selector) << step;
            if (step % 16 != 0) continue;
            for (int k = 0; k < 256; ++k) {
                ASSERT_EQ(t.entry[k].freq, plain[h].e[k].freq) << step << " entry " << k;
                ASSERT_EQ(t.entry[k].byte, plain[h].e[k].byte) << step << " entry " << k;
                ASSERT_EQ(lc.position[h * 256 + t.entry[k].byte], k);
            }
        }
    }
}

TEST(MatchModel, ClassMap) {
    // A boundary below K is skipped but still counts; 255 ends the map.
    const int bounds[5] = {5, 5, 60, 255, 9};
    std::uint8_t map[256];
    buildClassMap(bounds, 5, map);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[5], 0);
    EXPECT_EQ(map[6], 32);
    EXPECT_EQ(map[60], 32);
    EXPECT_EQ(map[61], 48);
    EXPECT_EQ(map[255], 48);
    EXPECT_EQ(classBoundaryCount(0, 131071), 5);
    EXPECT_EQ(classBoundaryCount(2, 131071), 7);
    EXPECT_EQ(classBoundaryCount(0, 131072), 7);
    EXPECT_EQ(classBoundaryCount(2, 131072), 9);
}

TEST(MatchModel, LevelStackClimbsBack) {
    LevelStack stack;
    SequenceState seq;
    seq.matched(6, stack);  // a long match at level 1 pops 2
    EXPECT_EQ(seq.level, 2);
    seq.matched(8, stack);
    EXPECT_EQ(seq.level, 3);
    seq.next(2, stack);  // down to level 1 with D = 2 and M = 32; 3 pushed
    EXPECT_EQ(seq.level, 1);
    EXPECT_EQ(seq.decodeLevel, 2);
    EXPECT_EQ(seq.prefix, 32);
    seq.matched(6, stack);
    EXPECT_EQ(seq.level, 3);
    seq.end(stack);
    SequenceState again;
    again.matched(7, stack);
    EXPECT_EQ(again.level, 3);
}

// ---------------------------------------------------------------------------
// Hand-built streams

// Writes the fields of a stream with the default codes.
struct StreamBuilder {
    std::vector<std::uint8_t> bytes;
    BitWriter w{bytes};
    std::array<PrefixCode, kAlphabetCount> codes;

    StreamBuilder() {
        for (int a = 0; a < kAlphabetCount; ++a)
            buildPrefixCode(defaultLengths(a), kAlphabetSize[std::size_t(a)], codes[std::size_t(a)]);
    }
    void bits(std::uint32_t v, int n) { w.writeBits(v, n); }
    void sym(int a, int s) { w.writeBits(codes[std::size_t(a)].code[std::size_t(s)], codes[std::size_t(a)].length[std::size_t(s)]); }
    // Thresholds 20, 12, 8, 4, 2, default codes and the first byte.
    void head(std::uint8_t firstByte) {
        bits(20 | 12 << 6 | 8 << 12 | 4 << 18 | 2 << 24, 30);
        bits(0, 18);
        bits(firstByte, 8);
    }
    std::vector<std::uint8_t>& finish() {
        w.finish();
        return bytes;
    }
};

struct Decoded {
    std::vector<std::uint8_t> out;
    bool exact = false;
};

Decoded decodeStream(const std::vector<std::uint8_t>& stream, std::size_t stride, std::size_t size, int mode = 0,
                     bool fast = false) {
    DecodeContext ctx;
    ctx.params.channelMode = mode;
    ctx.params.fastFlag = fast;
    ctx.reader.reset(stream.data(), stream.size());
    Decoded d;
    d.out.assign(size, 0xA5);  // what decoding does not write must not matter
    decodeMatchStream(ctx, std::uint32_t(stride), size, d.out.data());
    d.exact = ctx.reader.consumedExactly();
    return d;
}

TEST(MatchStream, FirstLiteralsUseRankOrder) {
    StreamBuilder b;
    b.head(200);
    b.sym(12, 4);  // context 200, all frequencies 0: rank 4 is byte 3
    b.sym(12, 1);  // context 3: byte 0
    b.sym(12, 0);
    const Decoded d = decodeStream(b.finish(), 10, 3);
    EXPECT_EQ(d.out, (std::vector<std::uint8_t>{200, 3, 0}));
    EXPECT_TRUE(d.exact);
}

TEST(MatchStream, LongCopyAtDistanceOneReadsWholeGroups) {
    StreamBuilder b;
    b.head(7);
    b.sym(12, 0);              // a match sequence
    b.sym(5, 1 << 1 | 0);      // entry 1 (distance 1), 5 bytes: level stays 1
    b.sym(0, 1);               // short copy
    b.sym(10, 24);             // long copy, distance (24 - 24) * 2048 + 1
    b.bits(1, 11);
    b.sym(0, 0);               // end of the sequence
    b.sym(12, 0);              // end of the stream
    const Decoded d = decodeStream(b.finish(), 100, 18);
    std::vector<std::uint8_t> expected(18, 0);
    for (int i = 0; i < 7; ++i) expected[std::size_t(i)] = 7;  // the group's later bytes were not yet decoded
    EXPECT_EQ(d.out, expected);
    EXPECT_TRUE(d.exact);
}

TEST(MatchStream, LongCopiesFillTheLastEntriesInTurn) {
    // Distances of long copies go to entries 63, 62, ...; a level-1 match at
    // entry 63 then copies from the first one.
    StreamBuilder b;
    b.head(1);
    for (int i = 0; i < 15; ++i) b.sym(12, 2 + i % 7);  // 16 literal bytes
    b.sym(12, 0);
    b.sym(5, 1 << 1 | 0);  // distance 1, 5 bytes
    b.sym(0, 1);
    b.sym(10, 24);
    b.bits(16, 11);  // long copy from 16 back
    b.sym(0, 1);
    b.sym(10, 24);
    b.bits(5, 11);  // long copy from 5 back
    b.sym(0, 2);    // another match at level 1
    b.sym(5, 63 << 1 | 1);  // entry 63: distance 16, 6 bytes; level 2 from here
    b.sym(1, 0);
    b.sym(12, 0);
    const std::size_t size = 16 + 5 + 12 + 12 + 6;
    const Decoded d = decodeStream(b.finish(), 100, size);
    ASSERT_TRUE(d.exact);
    const auto& o = d.out;
    for (std::size_t i = 16; i < 21; ++i) EXPECT_EQ(o[i], o[15]);
    for (std::size_t i = 21; i < 33; ++i) EXPECT_EQ(o[i], o[i - 16]);
    for (std::size_t i = 33; i < 45; ++i) EXPECT_EQ(o[i], o[i - 5]);
    for (std::size_t i = 45; i < size; ++i) EXPECT_EQ(o[i], o[i - 16]);
}

TEST(MatchStream, ZeroRunOf276ReadsNoExtraBits) {
    StreamBuilder b;
    b.head(9);
    b.sym(12, 0);
    b.sym(11, 23);
    b.sym(12, 6);  // context 0: byte 5
    b.sym(12, 0);
    const Decoded d = decodeStream(b.finish(), 20, 278, 2);
    ASSERT_TRUE(d.exact);
    EXPECT_EQ(d.out[0], 9);
    EXPECT_EQ(std::count(d.out.begin() + 1, d.out.begin() + 277, 0), 276);
    EXPECT_EQ(d.out[277], 5);
}

TEST(MatchStream, ClassMapBoundaryCountDependsOnAreaSize) {
    // Channel mode 2 with the fast flag: 7 boundaries below 131072 bytes, 9
    // from there; the rest of the stream is zero runs.
    for (std::size_t size : {std::size_t(131071), std::size_t(131072), std::size_t(131073)}) {
        StreamBuilder b;
        const int count = size < 131072 ? 7 : 9;
        for (int f = 0; f < count; ++f) b.bits(std::uint32_t(10 * f), 8);
        b.head(3);
        std::size_t left = size - 1;
        while (left > 0) {
            b.sym(12, 0);
            if (left >= 276) {
                b.sym(11, 23);
                left -= 276;
            } else {
                int z = 22;
                while (zeroRunBase(z) > int(left)) --z;
                b.sym(11, z);
                if (zeroRunExtraBits(z)) b.bits(std::uint32_t(int(left) - zeroRunBase(z)), zeroRunExtraBits(z));
                left = 0;
            }
        }
        b.sym(12, 0);
        const Decoded d = decodeStream(b.finish(), 512, size, 2, true);
        EXPECT_TRUE(d.exact) << size;
        EXPECT_EQ(d.out[0], 3);
        EXPECT_EQ(std::count(d.out.begin(), d.out.end(), 0), std::ptrdiff_t(size - 1));
    }
    // Channel mode 0: 5 boundaries for a small area.
    StreamBuilder b;
    for (int f = 0; f < 5; ++f) b.bits(std::uint32_t(40 * f), 8);
    b.head(0x77);
    b.sym(12, 1);
    b.sym(12, 0);
    const Decoded d = decodeStream(b.finish(), 2, 2, 0, true);
    EXPECT_TRUE(d.exact);
    EXPECT_EQ(d.out, (std::vector<std::uint8_t>{0x77, 0}));
}

TEST(MatchStream, EmptyAreaStoresNoFirstByte) {
    StreamBuilder b;
    b.head(99);
    b.sym(12, 0);
    auto& s = b.finish();
    DecodeContext ctx;
    ctx.reader.reset(s.data(), s.size());
    decodeMatchStream(ctx, 0, 0, nullptr);
    EXPECT_TRUE(ctx.reader.consumedExactly());
}

TEST(MatchStream, RefusesInvalidStreams) {
    struct Case {
        const char* what;
        std::size_t stride, size;
        int mode;
        void (*build)(StreamBuilder&);
    };
    const Case cases[] = {
        {"literal past the end", 4, 2, 0,
         [](StreamBuilder& b) {
             b.head(1);
             b.sym(12, 1);
             b.sym(12, 1);
             b.sym(12, 0);
         }},
        {"literal into an empty area", 4, 0, 0,
         [](StreamBuilder& b) {
             b.head(1);
             b.sym(12, 1);
         }},
        {"match from before the start", 4, 20, 0,
         [](StreamBuilder& b) {
             b.head(1);
             b.sym(12, 0);
             b.sym(5, 0 << 1);  // entry 0: distance 4, at position 1
         }},
        {"match past the end", 1, 5, 0,
         [](StreamBuilder& b) {
             b.head(1);
             b.sym(12, 0);
             b.sym(5, 0);
         }},
        {"long copy at distance 0", 1, 40, 0,
         [](StreamBuilder& b) {
             b.head(1);
             b.sym(12, 0);
             b.sym(5, 0);
             b.sym(0, 1);
             b.sym(10, 24);
             b.bits(0, 11);
         }},
        {"zero run past the end", 4, 10, 2,
         [](StreamBuilder& b) {
             b.head(1);
             b.sym(12, 0);
             b.sym(11, 5);  // 11 zeros
         }},
        {"code-length run past the alphabet", 4, 10, 0,
         [](StreamBuilder& b) {
             b.bits(0, 30);
             b.bits(1, 18);  // A0 replaced
             // CL code: symbols 0 and 20 of length 1.
             for (int i = 0; i < 21; ++i) b.bits(i == 0 || i == 20 ? 1 : 0, 4);
             b.bits(1, 1);  // symbol 20: 14 lengths for 3 symbols
         }},
        {"incomplete code-length code", 4, 10, 0,
         [](StreamBuilder& b) {
             b.bits(0, 30);
             b.bits(1, 18);
             for (int i = 0; i < 21; ++i) b.bits(i == 0 ? 1 : 0, 4);
             b.bits(0, 3);
         }},
        {"replaced lengths not a complete code", 4, 10, 0,
         [](StreamBuilder& b) {
             b.bits(0, 30);
             b.bits(1, 18);
             for (int i = 0; i < 21; ++i) b.bits(i == 0 || i == 1 ? 1 : 0, 4);
             b.bits(1, 1);  // difference 1: length 0
             b.bits(0, 1);  // difference 0: lengths 2, 2 (0, 2, 2 is incomplete)
             b.bits(0, 1);
         }},
        {"stream running out", 4, 100000, 0,
         [](StreamBuilder& b) { b.head(1); }},
    };
    for (const Case& c : cases) {
        StreamBuilder b;
        c.build(b);
        auto& s = b.finish();
        DecodeContext ctx;
        ctx.params.channelMode = c.mode;
        ctx.reader.reset(s.data(), s.size());
        std::vector<std::uint8_t> out(c.size + 1, 0);
        try {
            decodeMatchStream(ctx, std::uint32_t(c.stride), c.size, c.size ? out.data() : nullptr);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError) << c.what;
        }
        EXPECT_EQ(out[c.size], 0) << c.what << ": wrote past the area";
    }
}

TEST(MatchStream, DamagedStreamsAreRefusedOrStayInTheArea) {
    // Valid streams with bytes flipped, and random bytes behind valid heads:
    // every outcome is a decoded area or "Read error!", and nothing outside
    // the area is written (the bytes around it are checked).
    std::mt19937 rng(21);
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        const int mode = int(rng() % 4);
        const bool fast = rng() % 2;
        const std::size_t stride = 1 + rng() % 40, rows = 1 + rng() % 12;
        std::vector<std::uint8_t> area(stride * rows);
        for (auto& v : area) v = std::uint8_t(rng() % 4 == 0 ? rng() : 0);
        std::vector<std::uint8_t> stream;
        EncodeContext ec(stream);
        ec.params.channelMode = mode;
        ec.params.fastFlag = fast;
        encodeMatchStream(ec, std::uint32_t(stride), area.size(), area.data());
        ec.writer.finish();
        if (round % 2) {
            for (int k = 0; k < 3; ++k) stream[rng() % stream.size()] ^= std::uint8_t(1u << (rng() % 8));
        } else {
            for (std::size_t i = stream.size() / 3; i < stream.size(); ++i) stream[i] = std::uint8_t(rng());
        }
        std::vector<std::uint8_t> out(area.size() + 64, 0x3C);
        DecodeContext ctx;
        ctx.params.channelMode = mode;
        ctx.params.fastFlag = fast;
        ctx.reader.reset(stream.data(), stream.size());
        try {
            decodeMatchStream(ctx, std::uint32_t(stride), area.size(), out.data() + 32);
        } catch (const Error& e) {
            ASSERT_EQ(e.number(), kMsgReadError);
            ++refused;
        }
        for (std::size_t i = 0; i < 32; ++i) {
            ASSERT_EQ(out[i], 0x3C);
            ASSERT_EQ(out[out.size() - 1 - i], 0x3C);
        }
    }
    EXPECT_GT(refused, 50);
}

TEST(MatchStream, ReplacedLengthsCarryTheirDelta) {
    // A0 (defaults 1, 2, 2) becomes 2, 2, 1: differences 15, 0, 1. A1
    // (defaults 1, 3, 3, 2) becomes 0, 2, 1, 2: a run carrying difference 1
    // over from A0, then 2 and 0.
    std::uint8_t cl[21] = {};
    cl[0] = 2, cl[1] = 2, cl[2] = 3, cl[15] = 3, cl[16] = 2;
    PrefixCode clc;
    ASSERT_TRUE(buildPrefixCode(cl, 21, clc));
    StreamBuilder b;
    b.bits(3, 18);
    for (int i = 0; i < 21; ++i) b.bits(cl[i], 4);
    for (int t : {15, 0, 1, 16, 2, 0}) b.bits(clc.code[std::size_t(t)], clc.length[std::size_t(t)]);
    auto& s = b.finish();
    BitReader r(s.data(), s.size());
    LocalBits bits(r);
    std::array<PrefixCode, kAlphabetCount> built;
    std::array<const PrefixCode*, kAlphabetCount> codes{};
    readPrefixCodes(bits, 0, built, codes);
    EXPECT_EQ((std::vector<int>(codes[0]->length.begin(), codes[0]->length.begin() + 3)), (std::vector<int>{2, 2, 1}));
    EXPECT_EQ((std::vector<int>(codes[1]->length.begin(), codes[1]->length.begin() + 4)),
              (std::vector<int>{0, 2, 1, 2}));
    EXPECT_EQ(codes[2]->length[0], defaultLengths(2)[0]);

    // Mode 2 takes A11..A17 from mask bits 11..17; lower bits still bring the
    // code-length code.
    StreamBuilder m;
    m.bits(1u << 3 | 1u << 11, 18);
    for (int i = 0; i < 21; ++i) m.bits(cl[i], 4);
    // A11 keeps its defaults: difference 0 twice, then 11 runs of 2.
    for (int i = 0; i < 2; ++i) m.bits(clc.code[0], clc.length[0]);
    for (int i = 0; i < 11; ++i) m.bits(clc.code[16], clc.length[16]);
    auto& ms = m.finish();
    BitReader mr(ms.data(), ms.size());
    LocalBits mb(mr);
    codes.fill(nullptr);
    readPrefixCodes(mb, 2, built, codes);
    EXPECT_EQ(codes[0], nullptr);  // not taken in mode 2
    for (int i = 0; i < 24; ++i) EXPECT_EQ(codes[11]->length[std::size_t(i)], defaultLengths(11)[i]);
    EXPECT_EQ(mb.logicalCursor(), ms.size());
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTrip {
    std::size_t bytes = 0;
    MatchStreamStats stats;
};

RoundTrip roundTrip(const std::vector<std::uint8_t>& area, std::size_t stride, int mode = 0, bool fast = false) {
    RoundTrip rt;
    std::vector<std::uint8_t> payload;
    EncodeContext ec(payload);
    ec.params.channelMode = mode;
    ec.params.fastFlag = fast;
    encodeMatchStream(ec, std::uint32_t(stride), area.size(), area.data(), &rt.stats);
    ec.writer.finish();
    rt.bytes = payload.size();
    const Decoded d = decodeStream(payload, stride, area.size(), mode, fast);
    EXPECT_TRUE(d.out == area) << "area of " << area.size() << " bytes, stride " << stride << ", mode " << mode
                               << (fast ? ", fast" : "");
    EXPECT_TRUE(d.exact);
    return rt;
}

// Smooth shading with noise, flat blocks and repeated patches: literals,
// matches at every level, short and long copies.
std::vector<std::uint8_t> mixedImage(int w, int h, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * std::size_t(channels));
    const std::size_t stride = std::size_t(w) * std::size_t(channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                std::uint8_t v;
                const int zone = (x / 24 + y / 16) % 4;
                if (zone == 0) v = std::uint8_t((x * 3 + y * 2 + c * 40 + int(rng() % 5)) & 255);
                else if (zone == 1) v = std::uint8_t(40 * c + 17);
                else if (zone == 2) v = std::uint8_t(((x / 3) ^ (y / 2)) * 37 + c);
                else v = std::uint8_t(rng() % 256);
                px[std::size_t(y) * stride + std::size_t(x) * std::size_t(channels) + std::size_t(c)] = v;
            }
    // A glyph repeated far apart, at distances outside the table.
    for (int k = 0; k + 1 < h / 12; ++k)
        for (int r = 0; r < 8; ++r)
            for (int i = 0; i < 30; ++i) {
                const std::size_t at = std::size_t(k * 12 + r) * stride + std::size_t((k * 53) % 40 + i);
                if (at < px.size()) px[at] = std::uint8_t((r * 31 + i * 7) ^ 0x5A);
            }
    return px;
}

// A residual-like plane: small values, and runs of zeros of every length.
std::vector<std::uint8_t> residualPlane(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px;
    int run = 1;
    while (px.size() < size) {
        px.insert(px.end(), std::size_t(run), 0);
        const int lits = 1 + int(rng() % 3);
        for (int i = 0; i < lits; ++i) px.push_back(std::uint8_t(1 + rng() % 6));
        run = run < 300 ? run + 1 : 1;
    }
    px.resize(size);
    return px;
}

bool any(const MatchStreamStats& s, int a, int from, int to) {
    for (int i = from; i < to; ++i)
        if (s.symbols[std::size_t(a)][std::size_t(i)]) return true;
    return false;
}

TEST(MatchRoundTrip, WholeAreas) {
    // 8-bit and 24-bit areas, and a 4-bit and 1-bit packed one.
    const auto gray = mixedImage(160, 120, 1, 1);
    const RoundTrip g = roundTrip(gray, 160);
    const auto rgb = mixedImage(130, 90, 3, 2);
    const RoundTrip c = roundTrip(rgb, 390);
    EXPECT_LT(c.bytes, rgb.size() * 2 / 3);

    std::vector<std::uint8_t> nibbles(23 * 60);
    for (std::size_t i = 0; i < nibbles.size(); ++i) nibbles[i] = std::uint8_t((i / 23 / 6 % 3) * 0x11 + (i % 23 > 15 ? 0x12 : 0));
    roundTrip(nibbles, 23);
    std::vector<std::uint8_t> bits(5 * 37, 0xF0);
    bits[17] = 0x3C;
    roundTrip(bits, 5);

    // Every kind of symbol turns up.
    for (const RoundTrip* rt : {&g, &c}) {
        const auto& s = rt->stats;
        EXPECT_TRUE(any(s, 12, 1, 257) || any(s, 13, 1, 257));
        for (int level = 1; level <= 5; ++level) EXPECT_TRUE(any(s, 4 + level, 0, 128)) << "decode level " << level;
        bool stepDown = false;
        for (int sLevel = 2; sLevel <= 5; ++sLevel) stepDown |= any(s, sLevel - 1, 2, sLevel + 1);
        EXPECT_TRUE(stepDown);
        EXPECT_TRUE(any(s, 10, 0, 24)) << "short copies";
        EXPECT_TRUE(any(s, 10, 24, 32)) << "long copies";
        EXPECT_NE(s.transmittedMask, 0u);
    }
}

TEST(MatchRoundTrip, SmallAndNarrowAreas) {
    for (std::size_t stride : {1, 2, 3, 4, 5, 7}) {
        for (std::size_t rows : {1, 2, 3, 50}) {
            const auto px = mixedImage(int(stride), int(rows), 1, unsigned(stride * 100 + rows));
            for (int mode = 0; mode < 4; ++mode) {
                roundTrip(px, stride, mode, false);
                roundTrip(px, stride, mode, true);
            }
        }
    }
    roundTrip({}, 0);
    roundTrip({}, 5, 2, true);
    roundTrip({42}, 1);
}

TEST(MatchRoundTrip, ChannelPlaneVariants) {
    // Fast flag with class map and full context, mode 1 with its extra
    // context bits and 4-byte short copies, mode 2 with zero runs; planes
    // below and above 131072 bytes.
    const auto plane = mixedImage(200, 100, 1, 5);
    for (int mode = 0; mode < 4; ++mode) {
        const RoundTrip rt = roundTrip(plane, 200, mode, true);
        if (mode != 2) {
            EXPECT_TRUE(any(rt.stats, 10, 0, 24)) << mode;
        }
    }
    const auto big = mixedImage(512, 300, 1, 6);
    roundTrip(big, 512, 1, true);
    roundTrip(big, 512, 0, false);
    // Above a megabyte the class maps are tried on the first quarter.
    roundTrip(mixedImage(1100, 1000, 1, 12), 1100, 1, true);

    for (bool fast : {false, true}) {
        const auto res = residualPlane(300 * 200, 7);
        const RoundTrip rt = roundTrip(res, 300, 2, fast);
        for (int z = 0; z < kZeroRunSymbols; ++z) EXPECT_TRUE(any(rt.stats, 11, z, z + 1)) << "zero run " << z;
        EXPECT_LT(rt.bytes, res.size() / 3);
        roundTrip(residualPlane(400 * 400, 8), 400, 2, fast);
    }
}

TEST(MatchRoundTrip, StreamsFollowOneAnother) {
    // Planes of one payload, each stream right behind the previous one.
    const auto a = mixedImage(64, 40, 1, 9);
    const auto b = residualPlane(64 * 40, 10);
    std::vector<std::uint8_t> payload;
    EncodeContext ec(payload);
    ec.params.channelMode = 1;
    ec.params.fastFlag = true;
    encodeMatchStream(ec, 64, a.size(), a.data());
    ec.params.channelMode = 2;
    ec.params.fastFlag = false;
    encodeMatchStream(ec, 64, b.size(), b.data());
    ec.writer.finish();

    DecodeContext dc;
    dc.reader.reset(payload.data(), payload.size());
    std::vector<std::uint8_t> out(a.size());
    dc.params.channelMode = 1;
    dc.params.fastFlag = true;
    decodeMatchStream(dc, 64, out.size(), out.data());
    EXPECT_EQ(out, a);
    dc.params.channelMode = 2;
    dc.params.fastFlag = false;
    decodeMatchStream(dc, 64, out.size(), out.data());
    EXPECT_EQ(out, b);
    EXPECT_TRUE(dc.reader.consumedExactly());
}

}  // namespace
}  // namespace tqv::match
