// The context model's adaptive models and set-up, on the rules a round trip
// cannot see (both directions share the code): list moves and rescales,
// record and counter seeding, the shared records by colour count, and the
// refusals of damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "methods/contextmodel/cm_coder.h"
#include "methods/contextmodel/cm_models.h"
#include "methods/contextmodel/cm_state.h"
#include "methods/contextmodel/contextmodel_codec.h"
#include "entropy/range_encoder.h"

namespace tqv {
namespace {

using namespace cm;

// Reads only the first `used` entries, so slots behind the live part of the list never show up
// here; tests that care about those slots look at the store directly.
std::vector<int> freqs(const ColourList& l) {
    std::vector<int> f;
    for (std::uint32_t i = 0; i < l.used; ++i) f.push_back(l.entries[i].freq);
    return f;
}
std::vector<int> symbols(const ColourList& l) {
    std::vector<int> s;
    for (std::uint32_t i = 0; i < l.used; ++i) s.push_back(l.entries[i].symbol);
    return s;
}

// The list keeps a pointer into `store`, which therefore has to outlive it and must not be resized
// afterwards. The tests rely on this link: they write entries straight into `store` and then set
// `used`, `escape` and `weight` by hand.
ColourList emptyList(std::vector<ListEntry>& store, std::uint32_t n) {
    store.assign(n, ListEntry{0, 0, 0});
    ColourList l;
    l.makeEmpty(store.data(), n);
    return l;
}

TEST(ContextModelLists, DecodedEntrySwapsOnceThenPassesSmallerOnes) {
    std::vector<ListEntry> store;
    ColourList l = emptyList(store, 8);
    const int f[] = {10, 9, 8, 2};
    for (int i = 0; i < 4; ++i) store[std::size_t(i)] = {std::uint16_t(100 + i), std::uint8_t(f[i]), 0};
    l.used = 4;
    l.weight = 0;
    // 2 + 4 = 6 trades places with the 8 in front of it although 6 is smaller, as the first swap
    // asks for no comparison. It then stops behind the 9, since later steps pass only smaller
    // frequencies.
    promoteEntry(l, 3, 4);
    EXPECT_EQ(freqs(l), (std::vector<int>{10, 9, 6, 8}));
    EXPECT_EQ(symbols(l), (std::vector<int>{100, 101, 103, 102}));
    // Past strictly smaller frequencies only: 5 + 4 = 9 passes 6, stops at 9.
    store[0] = {1, 9, 0};
    store[1] = {2, 6, 0};
    store[2] = {3, 6, 0};
    store[3] = {4, 5, 0};
    promoteEntry(l, 3, 4);
    EXPECT_EQ(symbols(l), (std::vector<int>{1, 4, 2, 3}));
}

TEST(ContextModelLists, RescaleRoundsByHowTheListWasMade) {
    std::vector<ListEntry> fullStore(5);
    ColourList full;
    full.makeFull(fullStore.data(), 5);
    // Halving here rounds up, so a frequency of 1 stays 1 and no colour drops out of a list made
    // full. That matters because such a list has escape 0, leaving no way to code a colour it has
    // lost.
    rescaleList(full);
    EXPECT_EQ(freqs(full), (std::vector<int>{1, 1, 1, 1, 1}));
    EXPECT_EQ(full.escape, 0u);
    EXPECT_EQ(full.weight, 30u);  // 60 - 30

    std::vector<ListEntry> store;
    ColourList l = emptyList(store, 33);
    store[0] = {7, 5, 0};
    store[1] = {8, 1, 0};
    store[2] = {9, 3, 0};
    store[3] = {6, 1, 0};
    l.used = 4;
    l.escape = 9;
    l.weight = 101;
    // A list made empty rounds down instead, so entries of frequency 1 reach 0 and leave. The
    // halved weight rounds the other way: 101 becomes 51.
    rescaleList(l);
    // 5 -> 2, 1 -> 0, 3 -> 1, 1 -> 0: sorted to 2, 1, 0, 0; two dropped.
    EXPECT_EQ(symbols(l), (std::vector<int>{7, 9}));
    EXPECT_EQ(freqs(l), (std::vector<int>{2, 1}));
    EXPECT_EQ(l.escape, 6u);   // 9 + 2 = 11, less 5
    EXPECT_EQ(l.weight, 51u);  // 101 - 50
    // The dropped entries keep their slots.
    EXPECT_EQ(store[2].symbol, 8);
    EXPECT_EQ(store[3].symbol, 6);
}

TEST(ContextModelLists, AddToAFullListReplacesTheLastEntry) {
    std::vector<ListEntry> store;
    ColourList l = emptyList(store, 33);
    // Frequencies fall from 40 in slot 0 to 8 in slot 32, so the entry to be given up is symbol 32
    // with frequency 8, and symbol 31 with frequency 9 stands just before it.
    for (int i = 0; i < 33; ++i) store[std::size_t(i)] = {std::uint16_t(i), std::uint8_t(40 - i), 0};
    l.used = 33;
    l.escape = 3;
    l.weight = 0;
    // The new symbol takes the last slot and then moves up one place, even past the larger
    // frequency 9. So 500 ends in slot 31 and symbol 31 in slot 32, while `used` stays at the
    // capacity of 33.
    addToList(l, 500);
    EXPECT_EQ(l.used, 33u);
    EXPECT_EQ(l.escape, 3u + 8 + 1);  // the given-up entry had freq 8
    EXPECT_EQ(store[31].symbol, 500);
    EXPECT_EQ(store[31].freq, 2);
    EXPECT_EQ(store[32].symbol, 31);
    EXPECT_EQ(l.weight, 4u);

    // keep: a full list without the symbol stays as it is; evict replaces.
    const auto before = symbols(l);
    bumpList(l, 900, 1, Absent::keep);
    EXPECT_EQ(symbols(l), before);
    // 900 enters the way 500 did, through the last slot and one place up, which is why slot 31 is
    // checked again.
    bumpList(l, 900, 1, Absent::evict);
    EXPECT_EQ(store[31].symbol, 900);
}

TEST(ContextModelLists, ExcludedEntriesAndEmptyListsReadNothing) {
    std::vector<std::uint8_t> bytes;
    BitWriter w(bytes);
    RangeEncoder enc;
    enc.start(w);
    ExclusionTable ex;
    std::vector<ListEntry> store;
    ColourList l = emptyList(store, 4);
    EXPECT_EQ(codeList(enc, l, ex, 3), -1);
    addToList(l, 3);
    addToList(l, 5);
    ex.exclude(3);
    ex.exclude(5);
    // Symbol 3 is in the list, yet the result is -1: with both entries excluded no frequency is
    // left to code against, so not even an escape may be written. Otherwise the section would hold
    // more bytes than the idle one below.
    EXPECT_EQ(codeList(enc, l, ex, 3), -1);
    enc.finish();
    // Exactly the bytes of a section in which nothing was coded.
    std::vector<std::uint8_t> nothing;
    BitWriter w2(nothing);
    RangeEncoder idle;
    idle.start(w2);
    idle.finish();
    EXPECT_EQ(bytes, nothing);
}

// The list of all colours sums the colours left by its per-colour
// frequencies and the noted exclusions; a copy without them scans. Both code
// the same bytes and keep the same list, through exclusions by every route
// (noted, taken by the candidates, released again), repeats, promotions,
// rescales and a log that overflows.
TEST(ContextModelLists, PerColourFrequenciesSumAsTheScanDoes) {
    constexpr std::uint32_t kColours = 600;
    std::vector<ListEntry> storeA(kColours), storeB(kColours);
    ColourList a, b;
    a.makeFull(storeA.data(), kColours);
    b.makeFull(storeB.data(), kColours);
    std::vector<std::uint8_t> freqBytes(kMaxColours + 1, 0);
    // The per-colour array has to mirror the list from the start, so it begins with the frequency
    // 1 that makeFull gives each colour. Slots from 600 on stay 0, as no list entry stands for
    // them.
    std::fill(freqBytes.begin(), freqBytes.begin() + kColours, std::uint8_t(1));
    SymbolFreqs freqsA{freqBytes.data(), kColours};
    ExclusionTable exA, exB;
    std::vector<std::uint8_t> bytesA, bytesB;
    BitWriter wa(bytesA), wb(bytesB);
    RangeEncoder encA, encB;
    encA.start(wa);
    encB.start(wb);
    std::mt19937 rng(9);
    alignas(16) std::uint16_t taken[32];
    for (int pixel = 0; pixel < 3000; ++pixel) {
        const bool flood = pixel % 500 == 7;  // more exclusions than the log holds
        const int noted = flood ? 9000 : int(rng() % 40);
        for (int i = 0; i < noted; ++i) {
            // Two pixels in three draw from 40 colours, which makes repeated exclusions common;
            // the third draws from all 600.
            const std::uint16_t s = std::uint16_t(flood ? i % (kMaxColours + 1) : rng() % (pixel % 3 ? 40 : kColours));
            exA.exclude(s);
            exB.exclude(s);
        }
        // Bit i is set when taken[i] was newly excluded by take and not released again. If colour
        // 12 sits at positions 3 and 9 and is kept at 3, the second take reports it as not fresh
        // and only bit 3 is set.
        std::uint32_t kept = 0;
        for (int i = 0; i < 32; ++i) {
            taken[i] = std::uint16_t(rng() % 64);
            // The answer of table A steers the releases in both tables, so they go through the
            // same sequence and hold the same exclusions.
            const bool fresh = exA.take(taken[i]);
            exB.take(taken[i]);
            if (fresh && rng() % 3 == 0) {
                exA.release(taken[i]);
                exB.release(taken[i]);
            } else if (fresh) {
                kept |= 1u << i;
            }
        }
        // Only A learns of the candidates this way, because only its list is coded with per-colour
        // frequencies. The table holds a pointer to the local array, so the array must stay
        // unchanged until codeList has run.
        exA.taken = taken;
        exA.takenMask = kept;
        // Escaped lists exclude their entries after the candidates: some
        // taken, some released, some new.
        for (int i = 0; i < int(rng() % 12); ++i) {
            const std::uint16_t s = i % 2 ? taken[rng() % 32] : std::uint16_t(rng() % 80);
            exA.exclude(s);
            exB.exclude(s);
        }
        // Only a colour that is not excluded may be coded. If 50 draws find none, `want` stays -1
        // and the pixel is passed over for both lists alike.
        int want = -1;
        for (int tries = 0; tries < 50 && want < 0; ++tries) {
            const int c = int(rng() % (rng() % 4 ? 64 : kColours));
            if (!exA.excluded(std::uint16_t(c))) want = c;
        }
        if (want >= 0) {
            ASSERT_EQ(codeList(encA, a, exA, want, &freqsA), want);
            ASSERT_EQ(codeList(encB, b, exB, want), want);
        }
        ASSERT_EQ(symbols(a), symbols(b)) << pixel;
        ASSERT_EQ(freqs(a), freqs(b)) << pixel;
        exA.next(int(kColours));
        exB.next(int(kColours));
    }
    encA.finish();
    encB.finish();
    EXPECT_EQ(bytesA, bytesB);
}

TEST(ContextModelLists, StampWrapClearsEveryExclusion) {
    ExclusionTable ex;
    ex.exclude(17);
    ex.exclude(8191);
    // The stamp starts at 1, so 254 steps bring it to 255, the last value before the wrap.
    for (int i = 1; i < 255; ++i) ex.next(8192);
    EXPECT_EQ(ex.stamp, 255);
    ex.exclude(3);
    EXPECT_TRUE(ex.excluded(3));
    // The wrap goes to 1, not 0, and 17 and 8191 were excluded under stamp 1. Unless their old
    // marks were wiped at this point, they would count as excluded again.
    ex.next(8192);
    EXPECT_EQ(ex.stamp, 1);
    EXPECT_FALSE(ex.excluded(17));
    EXPECT_FALSE(ex.excluded(8191));
    EXPECT_FALSE(ex.excluded(3));
}

TEST(ContextModelCounters, SeedingFromTheFallback) {
    for (int first : {0, 1}) {
        // A counter seen once holds no counts yet: c[0] stores the first bit plus 1, and c[1] and
        // the limit are 0. seedCounter turns this into real counts on the second visit.
        BitCounter x{{std::uint16_t(first + 1), 0}, 0};
        BitCounter f{{40, 16}, 512};
        seedCounter(x, f);
        // For a first bit of 0 the counter becomes 49 and 18 and the fallback drops from 40 to 37.
        // The bases 45 and 18 are the same for both bits, so they come from the fallback's counts
        // before 3 is taken away.
        EXPECT_EQ(x.c[0], 45 + (first == 0 ? 4 : 0));
        EXPECT_EQ(x.c[1], 18 + (first == 1 ? 4 : 0));
        EXPECT_EQ(x.limit, 512);
        EXPECT_EQ(f.c[0], first == 0 ? 37 : 40);
        EXPECT_EQ(f.c[1], first == 1 ? 13 : 16);
    }
}

TEST(ContextModelCounters, FreshContextCounterDecidesWithTheFallback) {
    std::vector<std::uint8_t> bytes;
    BitWriter w(bytes);
    RangeEncoder enc;
    enc.start(w);
    for (int bit : {0, 1}) {
        BitCounter x{{0, 0}, 0};
        BitCounter f{{40, 16}, 512};
        // An unused counter has no counts to code with, so the fallback supplies them and learns
        // the bit with a step of 8: 40 becomes 48, or 16 becomes 24. The counter itself only notes
        // bit + 1, the form that seedCounter expects.
        EXPECT_EQ(decide(enc, x, f, bit), bit);
        EXPECT_EQ(x.c[0], bit + 1);
        EXPECT_EQ(x.c[1], 0);
        EXPECT_EQ(f.c[bit], (bit ? 16 : 40) + 8);
    }
}

TEST(ContextModelRecords, RescaleOnlyWhenTheSymbolIsNotDominant) {
    std::vector<std::uint8_t> bytes;
    BitWriter w(bytes);
    RangeEncoder enc;
    enc.start(w);
    NeighbourRecord r{{20, 20, 20, 5, 5}, 70, 64, 0, 1};
    // The total 70 is above the limit 64. Halving rounds up and comes before the step of 1 is
    // added: 5 becomes 3, then 4, and the total becomes 37. Adding first would give 6 / 2 = 3. The
    // limit grows from 64 to 256.
    codeNeighbour(enc, r, 1u << 3);  // 5 + 1 + 8 < 70
    EXPECT_EQ(r.total, 10 + 10 + 10 + 3 + 3 + 1);
    EXPECT_EQ(r.limit, 256);
    EXPECT_EQ(r.freq[3], 4);
    NeighbourRecord d{{65, 2, 1, 1, 1}, 70, 64, 0, 1};
    codeNeighbour(enc, d, 1u << 0);  // 65 + 1 + 8 >= 70 and 70 <= 16384
    EXPECT_EQ(d.freq[0], 66);
    EXPECT_EQ(d.total, 71);
    // A symbol of frequency 0 cannot be coded: the encoder gives up.
    EXPECT_THROW(codeNeighbour(enc, d, 0u), EncodeRefusal);
    NeighbourRecord z{{4, 0, 8, 0, 0}, 12, 64, 0, 1};
    EXPECT_THROW(codeNeighbour(enc, z, 1u << 1), EncodeRefusal);
}

TEST(ContextModelRecords, SeedingScalesTheSharedDistribution) {
    NeighbourRecord b{{2, 24, 0, 0, 0}, 26, 512, 2, 8};
    NeighbourRecord r{{0, 2, 0, 0, 0}, 1, 0, 0, 0};
    // The shared frequencies are scaled to about 21 in total, rounding up so that none that is
    // above 0 vanishes: 2 gives 67 / 26 = 2 and 24 gives 529 / 26 = 20. The record's own 2 counts
    // 8-fold, so freq[1] is 36 and the total 38.
    seedNeighbour(r, b);
    EXPECT_EQ(r.freq[0], (21 * 2 + 25) / 26);
    EXPECT_EQ(r.freq[1], 2 * 8 + (21 * 24 + 25) / 26);
    EXPECT_EQ(r.freq[2], 0);
    EXPECT_EQ(r.total, r.freq[0] + r.freq[1]);
    EXPECT_EQ(r.countdown, 16);
    EXPECT_EQ(r.step, 8);
    EXPECT_EQ(r.limit, 512);
}

TEST(ContextModelSetUp, SharedRecordsByColourCount) {
    const std::pair<int, int> counts[] = {{1, 1}, {2, 32}, {3, 121}, {4, 179}, {5, 188}, {8192, 188}};
    for (auto [colours, records] : counts) {
        ContextModelState s(4, 4, 8, kDefaultMemoryCap);
        // The colour count must be set before setUpModels, which sizes the shared records by it.
        // From 5 colours on the number stays at 188.
        s.colourCount = colours;
        s.setUpModels();
        EXPECT_EQ(s.sharedRecordCount, records) << colours;
    }
}

TEST(ContextModelSetUp, RecordsOfFiveColoursAndMore) {
    ContextModelState s(4, 4, 8, kDefaultMemoryCap);
    s.colourCount = 5;
    s.setUpModels();
    // Class 14 (all four neighbours equal): j and k are 0 or 1.
    const std::uint16_t want[2][2][5] = {{{18, 8, 0, 0, 0}, {10, 16, 0, 0, 0}}, {{10, 16, 0, 0, 0}, {2, 24, 0, 0, 0}}};
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
            // The index joins class, j and k as 14 + 15j + 75k, so j = k = 1 looks up entry 104.
            // Each of j and k that is 1 moves 8 from symbol 0 to symbol 1, and the total stays 26.
            const NeighbourRecord& r = s.sharedRecord(s.sharedIndex[14 + 15 * j + 75 * k]);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(r.freq[i], want[j][k][i]) << j << k << i;
            EXPECT_EQ(r.total, 26);
            EXPECT_EQ(r.limit, 512);
            EXPECT_EQ(r.countdown, 2);
            EXPECT_EQ(r.step, 8);
        }
    const NeighbourRecord& first = s.contextRecord(0);
    EXPECT_EQ(first.freq[0], 2);
    EXPECT_EQ(first.freq[1], 8);
    EXPECT_EQ(first.countdown, 2);
    EXPECT_EQ(first.total, 0);
    // The last record is the one contexts share once the third-level ids run out. Unlike record 0,
    // whose total is 0, it starts with a total equal to its sum, 4 + 2 + 2 + 2 + 2 = 12.
    const NeighbourRecord& last = s.contextRecord(65535);
    const std::uint16_t lastFreq[5] = {4, 2, 2, 2, 2};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(last.freq[i], lastFreq[i]);
    EXPECT_EQ(last.total, 12);
    EXPECT_EQ(last.limit, 64);
    EXPECT_EQ(last.countdown, 5);
    EXPECT_EQ(last.step, 1);
    // With 4 colours, all four neighbours distinct leave symbol 0 out.
    ContextModelState four(4, 4, 8, kDefaultMemoryCap);
    four.colourCount = 4;
    four.setUpModels();
    // Four distinct neighbours use up all 4 colours, so no pixel can differ from every one of
    // them.
    EXPECT_EQ(four.sharedRecord(four.sharedIndex[0 + 15 * 1 + 75 * 2]).freq[0], 0);
}

TEST(ContextModelSetUp, RunBitsAndBitReverse) {
    ContextModelState s(9, 1, 8, kDefaultMemoryCap);
    // Each entry is the smallest b for which 2 << b is at least m: 5 to 8 give 2, as 2 << 2 = 8,
    // and 9 needs 3.
    const int want[10] = {0, 0, 0, 1, 1, 2, 2, 2, 2, 3};
    for (int m = 0; m <= 9; ++m) EXPECT_EQ(s.runBits[std::size_t(m)], want[m]) << m;
    // The reversal is over 16 bits: 6 has bits 1 and 2 set, which land on 14 and 13, giving
    // 0x6000.
    EXPECT_EQ(s.bitReverse[1], 0x8000);
    EXPECT_EQ(s.bitReverse[8191], 0xFFF8);
    EXPECT_EQ(s.bitReverse[6], 0x6000);
}

// ---- Damaged streams ----------------------------------------------------

// A decoder whose every answer comes from a random generator instead of a
// stream: it drives the decoder down paths no encoder takes.
struct RandomAnswers {
    static constexpr bool kDecoding = true;
    std::mt19937 rng;
    int bit(std::uint32_t c0, std::uint32_t c1, int = 0) {
        EXPECT_GT(c0 + c1, 0u);
        return int(rng() % 4 == 0);
    }
    std::uint32_t target(std::uint32_t total) {
        EXPECT_GT(total, 0u);
        // Mostly the top of the interval: escapes and the last symbols.
        return rng() % 3 == 0 ? std::uint32_t(rng() % total) : total - 1;
    }
    // Checks what the models hand to a range decoder: an interval that is not empty and lies
    // within the total.
    void update(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) {
        EXPECT_GT(freq, 0u);
        EXPECT_LE(lo + freq, total);
    }
};

TEST(ContextModelDamage, AnyAnswersStayInBoundsOrEndInReadError) {
    int escapedAll = 0, completed = 0;
    const int depths[] = {1, 2, 3, 8, 16, 24};
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const int depth = depths[seed % 6];
        const int w = 1 + int(seed % 13), h = 1 + int(seed % 7);
        ContextModelState s(w, h, depth, kDefaultMemoryCap);
        RandomAnswers coder{std::mt19937(seed)};
        CmCoder<RandomAnswers> cmc(s, coder);
        try {
            cmc.codeColourTable(nullptr);
            s.setUpModels();
            // Row size and height come from the state, not from `depth` and `h`, because reading
            // the colour table can switch the state to byte planes with more rows of depth 8.
            // Below 8 bits a byte holds 8 / depth whole pixels: 5 pixels of depth 3 need 3 bytes.
            // The extra byte at the end is the guard.
            const std::size_t rowBytes = s.depth < 8 ? std::size_t((w + 8 / s.depth - 1) / (8 / s.depth))
                                                     : std::size_t(w) * std::size_t((s.depth + 7) / 8);
            std::vector<std::uint8_t> out(rowBytes * std::size_t(s.height) + 1, 0x5A);
            cmc.codeRows(out.data(), rowBytes, nullptr);
            EXPECT_EQ(out.back(), 0x5A) << "wrote past the output";
            ++completed;
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError);
            if (std::string(e.what()).find("every colour list escaped") != std::string::npos) ++escapedAll;
        }
    }
    // Both counts must be above 0, or the loop could pass without ever finishing an image or
    // reaching the triple escape. The second count depends on the wording of the error message.
    EXPECT_GT(completed, 0);
    EXPECT_GT(escapedAll, 0) << "no answer sequence escaped all three lists";
}

TEST(ContextModelDamage, RandomPayloadsThroughTheRangeDecoder) {
    // Whatever follows the opening marker: the decode ends, in bounds, with
    // pixels or with "Read error!".
    std::mt19937 rng(99);
    const int depths[] = {1, 2, 4, 7, 8, 12, 16, 24, 32};
    for (int trial = 0; trial < 120; ++trial) {
        const int depth = depths[trial % 9];
        const int w = 1 + int(rng() % 24), h = 1 + int(rng() % 9);
        std::vector<std::uint8_t> payload(1 + rng() % 200);
        for (auto& b : payload) b = std::uint8_t(rng());
        payload[0] = 151;
        // Here the picture's own depth and height are right, since decodeContextModel delivers the
        // finished pixel layout even when the stream codes byte planes.
        const std::size_t rowBytes = depth < 8 ? std::size_t((w + 8 / depth - 1) / (8 / depth))
                                               : std::size_t(w) * std::size_t((depth + 7) / 8);
        std::vector<std::uint8_t> out(rowBytes * std::size_t(h) + 1, 0x5A);
        DecodeContext ctx;
        ctx.reader.reset(payload.data(), payload.size());
        try {
            decodeContextModel(ctx, out.data(), std::uint16_t(w), std::uint16_t(h), depth);
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError) << e.what();
        }
        EXPECT_EQ(out.back(), 0x5A) << "wrote past the output";
    }
}

TEST(ContextModelDamage, StateBeyondTheMemoryCapIsRefused) {
    const std::uint8_t stream[] = {151, 0, 0, 0, 0, 0, 151};
    std::uint8_t px[16] = {};
    DecodeContext ctx;
    // Even a 4 by 4 image needs more state than 1 MiB. The error has to name memory, so that it
    // can be told from a damaged stream.
    ctx.memoryCap = 1 << 20;
    ctx.reader.reset(stream, sizeof stream);
    try {
        decodeContextModel(ctx, px, 4, 4, 8);
        ADD_FAILURE() << "decoded under a 1 MiB cap";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgOutOfMemory);
    }
}

TEST(ContextModelDamage, SecondLevelIdsBeyondTheThirdLevelTable) {
    // Second-level ids from 44,500 on would index past the third-level
    // table: with fewer than 32 colours such an image is refused; with 32 or
    // more the table is not used.
    for (int colours : {2, 31, 32}) {
        ContextModelState s(6, 3, 8, kDefaultMemoryCap);
        s.colourCount = colours;
        // No colour table is read in this test, so count and values are filled in by hand. nextId2
        // is raised after setUpModels, just before the rows are coded.
        s.colourValues.assign(std::size_t(colours), 0);
        s.setUpModels();
        s.nextId2 = 44500;
        RandomAnswers coder{std::mt19937(1)};
        CmCoder<RandomAnswers> cmc(s, coder);
        std::vector<std::uint8_t> out(18);
        if (colours < 32) {
            try {
                cmc.codeRows(out.data(), 6, nullptr);
                ADD_FAILURE() << colours << " colours decoded";
            } catch (const Error& e) {
                EXPECT_EQ(e.number(), kMsgReadError);
                EXPECT_NE(std::string(e.what()).find("second-level"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_NO_THROW(cmc.codeRows(out.data(), 6, nullptr));
        }
    }
    // The encoder refuses the same state with a reason instead.
    std::vector<std::uint8_t> bytes;
    BitWriter w(bytes);
    RangeEncoder enc;
    enc.start(w);
    ContextModelState s(3, 1, 8, kDefaultMemoryCap);
    s.colourCount = 2;
    s.colourValues = {0, 1};
    s.setUpModels();
    s.nextId2 = 44500;
    CmCoder<RangeEncoder> cmc(s, enc);
    const std::uint16_t want[3] = {0, 1, 0};
    // When encoding, codeRows takes colour indices through its last argument and needs no output
    // buffer.
    EXPECT_THROW(cmc.codeRows(nullptr, 0, want), EncodeRefusal);
}

}  // namespace
}  // namespace tqv
