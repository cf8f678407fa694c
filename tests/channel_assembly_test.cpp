#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rebuild/channel_assembly.h"
#include "rebuild/mode2_filter.h"
#include "codec/remap_tables.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(InverseMed, WorkedValues) {
    struct Case {
        std::uint32_t w, h;
        int level;
        Bytes codes, samples;
    };
    const Case cases[] = {
        {1, 1, 0, {77}, {77}},                                  // the first byte is a sample
        {1, 1, 9, {200}, {200}},
        {1, 4, 0, {10, 2, 1, 255}, {10, 11, 10, 138}},          // width 1: D plus the byte above
        {3, 2, 0, {9, 0, 0, 0, 0, 0}, {9, 9, 9, 9, 9, 9}},      // all codes 0: every byte the first
        {4, 1, 0, {100, 1, 2, 255}, {100, 99, 100, 228}},       // 1 is -1, 2 is +1, 255 is -128
        {4, 1, 1, {100, 1, 2, 4}, {100, 97, 100, 106}},         // L = 1: -3, +3, +6
        // Row 1: x = 0 from above; then MED(a, b, c): c >= max -> min, c <= min -> max, else a + b - c.
        {3, 2, 0, {50, 20, 0, 2, 0, 0}, {50, 60, 60, 51, 60, 60}},
        {3, 2, 0, {10, 1, 0, 20, 0, 0}, {10, 9, 9, 20, 19, 19}},
        {2, 2, 0, {40, 20, 0, 0}, {40, 50, 40, 50}},
    };
    for (const auto& c : cases) {
        Bytes plane = c.codes;
        inverseMed(plane.data(), c.w, c.h, c.level);
        EXPECT_EQ(plane, c.samples) << c.w << "x" << c.h;
        Bytes back(plane.size());
        forwardMed(plane.data(), back.data(), c.w, c.h, c.level);
        EXPECT_EQ(back, c.codes) << c.w << "x" << c.h;
    }
    EXPECT_EQ(medPredict(5, 9, 10), 5);
    EXPECT_EQ(medPredict(5, 9, 2), 9);
    EXPECT_EQ(medPredict(5, 9, 7), 7);
    EXPECT_EQ(medPredict(9, 5, 7), 7);
}

TEST(RemapPlane, LevelZeroIsUntouched) {
    Bytes plane = {0, 1, 2, 128, 255};
    remapPlane(plane.data(), plane.size(), 0);
    EXPECT_EQ(plane, (Bytes{0, 1, 2, 128, 255}));
    remapPlane(plane.data(), plane.size(), 1);
    EXPECT_EQ(plane, (Bytes{1, 4, 7, buildRemapTable(0, 1)[128], 9}));
    forwardRemapPlane(plane.data(), plane.size(), 1);
    EXPECT_EQ(plane, (Bytes{0, 1, 2, 128, 255}));
}

// A mode-0 entry without the fast flag.
PlanEntry entry(int slot, bool transform, int bias = 0, int c1 = 0, int c2 = 0, int c3 = 0) {
    return testsupport::planEntry(slot, 0, false, transform, bias, c1, c2, c3);
}

ChannelPlan planOf(std::initializer_list<PlanEntry> entries) {
    ChannelPlan p;
    int i = 0;
    for (const auto& e : entries) {
        p.entry[i] = e;
        p.order[e.slot] = std::uint8_t(i);
        ++i;
    }
    return p;
}

// One pixel, channel F assembled from plane byte P: (pixel before, F, P, plan, byte F after).
TEST(AssembleChannel, Transforms) {
    struct Case {
        Bytes pixel;
        int F, P;
        ChannelPlan plan;
        int want;
    };
    const Case cases[] = {
        {{9, 0, 0}, 1, 0, planOf({entry(0, false), entry(1, true, 0), entry(2, false)}), 9},  // slot 1, K 0, P 0: a copy
        {{9, 0, 0}, 1, 5, planOf({entry(0, false), entry(1, true, 250), entry(2, false)}), (9 + 5 + 250) & 255},
        {{9, 0, 0}, 1, 5, planOf({entry(0, false), entry(1, false), entry(2, false)}), 5},    // no transform: the plane
        // Slot 2 with c1 = 128, c2 = 0 (plan bytes 192, 64): exactly C(order[0]).
        {{0, 200, 17}, 0, 3, planOf({entry(2, true, 7, 128, 0), entry(0, false), entry(1, false)}), 3 + 7 + 200},
        // c1 = -64 (plan byte 0), C(order[0]) = 255: -64 * 255 + 40 >> 7 = -128.
        {{0, 255, 17}, 0, 3, planOf({entry(2, true, 7, -64, 0), entry(0, false), entry(1, false)}), (3 + 7 + 128) & 255},
        // Rounding 40 for slot 2: 88 + 40 reaches 128, 87 + 40 does not.
        {{0, 88, 0}, 0, 0, planOf({entry(2, true, 0, 1, 0), entry(0, false), entry(1, false)}), 1},
        {{0, 87, 0}, 0, 0, planOf({entry(2, true, 0, 1, 0), entry(0, false), entry(1, false)}), 0},
        {{0, 10, 20}, 0, 0, planOf({entry(2, true, 0, 191, 191), entry(0, false), entry(1, false)}),
         (191 * 10 + 191 * 20 + 40) >> 7},
        // Slot 3 uses the three bytes before F and rounding 63: 65 + 63 reaches 128, 64 + 63 does not.
        {{65, 0, 0, 0}, 3, 0, planOf({entry(0, false), entry(1, false), entry(2, false), entry(3, true, 0, 1)}), 1},
        {{64, 0, 0, 0}, 3, 0, planOf({entry(0, false), entry(1, false), entry(2, false), entry(3, true, 0, 1)}), 0},
        {{255, 255, 255, 0}, 3, 0,
         planOf({entry(0, false), entry(1, false), entry(2, false), entry(3, true, 0, -64, -64, -64)}),
         (-64 * 765 + 63) >> 7 & 255},  // an arithmetic shift: -383
        {{1, 2, 3, 0}, 3, 10, planOf({entry(2, false), entry(1, false), entry(0, false), entry(3, true, 4, 128, 64, -32)}),
         (10 + 4 + ((128 * 1 + 64 * 2 - 32 * 3 + 63) >> 7)) & 255},
    };
    for (const auto& c : cases) {
        Bytes px = c.pixel;
        const std::uint8_t plane = std::uint8_t(c.P);
        const int channels = int(px.size());
        assembleChannel(px.data(), 1, channels, &plane, c.F, c.plan);
        EXPECT_EQ(px[c.F], c.want) << "F " << c.F;
        for (int k = 0; k < channels; ++k)
            if (k != c.F) {
                EXPECT_EQ(px[k], c.pixel[k]);
            }
        // Forward: the plane that gives the pixel.
        std::uint8_t back = 0;
        forwardTransform(px.data(), 1, channels, &back, c.F, c.plan);
        EXPECT_EQ(back, plane);
    }
}

TEST(AssembleChannel, SlotZeroTransformWritesNothing) {
    Bytes px = {1, 2, 3, 4, 5, 6};
    const Bytes plane = {99, 98};
    assembleChannel(px.data(), 2, 3, plane.data(), 1,
                    planOf({entry(1, false), entry(0, true, 50), entry(2, false)}));
    EXPECT_EQ(px, (Bytes{1, 2, 3, 4, 5, 6}));
}

// Slot 3 on a channel F < 3 reads the bytes just before byte F: from the
// previous pixel, and zero before the pixel area.
TEST(AssembleChannel, SlotThreeBelowChannelThree) {
    const ChannelPlan plan =
        planOf({entry(3, true, 0, 128, 0, 0), entry(0, false), entry(1, false), entry(2, false)});
    Bytes px = {0, 11, 12, 13, 0, 21, 22, 23};
    const Bytes plane = {5, 5};
    assembleChannel(px.data(), 2, 4, plane.data(), 0, plan);
    EXPECT_EQ(px[0], 5);            // byte -3 reads as zero
    EXPECT_EQ(px[4], 5 + 11);       // byte 1 of the previous pixel
    const ChannelPlan plan2 =
        planOf({entry(0, false), entry(1, false), entry(3, true, 1, 128, 128, 128), entry(2, false)});
    Bytes q = {10, 20, 0, 40, 50, 60, 0, 80};
    assembleChannel(q.data(), 2, 4, plane.data(), 2, plan2);
    EXPECT_EQ(q[2], (5 + 1 + 0 + 10 + 20) & 255);   // bytes -1, 0, 1
    EXPECT_EQ(q[6], (5 + 1 + 40 + 50 + 60) & 255);  // bytes 3, 4, 5
}

// Random images of 2, 3 and 4 channels with random valid plans (slots
// permuted, modes 0 to 3, transforms with any bias and coefficients, every
// remap level): the forward operations, then the rebuild, give the image back.
TEST(ChannelRebuild, ForwardThenInverseProperty) {
    std::mt19937 rng(20261218);
    for (int round = 0; round < 600; ++round) {
        DecodeParams p;
        p.channelCount = 2 + round % 3;
        p.remapLevel = round % 16;
        int slots[4] = {0, 1, 2, 3};
        std::shuffle(slots, slots + p.channelCount, rng);
        for (int i = 0; i < p.channelCount; ++i) {
            PlanEntry& e = p.plan.entry[i];
            e.slot = std::uint8_t(slots[i]);
            e.mode = std::uint8_t(rng() % 4);
            e.transform = rng() % 3 != 0;
            e.bias = std::uint8_t(rng());
            e.c1 = int(rng() % 256) - 64;
            e.c2 = int(rng() % 256) - 64;
            e.c3 = int(rng() % 256) - 64;
            p.plan.order[e.slot] = std::uint8_t(i);
        }
        const std::uint32_t w = 1 + rng() % 9, h = 1 + rng() % 7;
        const std::size_t n = std::size_t(w) * h * p.channelCount;
        Bytes image(n);
        const int style = round % 4;
        for (std::size_t i = 0; i < n; ++i)
            image[i] = style == 0 ? std::uint8_t(rng()) : style == 1 ? std::uint8_t(i * 7 + rng() % 3)
                       : style == 2 ? std::uint8_t(rng() % 2 ? 0 : 255) : std::uint8_t(p.remapLevel + 3 * (rng() % 5));
        Bytes codes(n);
        forwardChannels(p, image.data(), codes.data(), w, h);
        Bytes plane(std::size_t(w) * h);
        DecodeParams q = p;
        rebuildChannels(q, codes.data(), w, h, plane);
        ASSERT_EQ(codes, image) << "round " << round;
    }
}

// The one-pass rebuild against the channel-by-channel one through the plane
// (the order the rebuild is defined in), on random codes: plans whose shapes
// have loops of their own (every channel mode 1 at remap level 0, plain or
// green first, three and four channels) and some that do not, on widths and
// heights that reach every edge of the loops.
TEST(ChannelRebuild, OnePassMatchesPlaneByPlane) {
    using testsupport::planEntry;
    struct Case {
        int channels, level;
        PlanEntry e[4];
    };
    const Case cases[] = {
        {3, 0, {planEntry(0, 1), planEntry(1, 1), planEntry(2, 1)}},
        {3, 0, {planEntry(1, 1, false, true, 7), planEntry(0, 1), planEntry(2, 1, false, true, 250, 64, 64)}},
        {3, 0, {planEntry(1, 1, false, true, 200), planEntry(0, 1), planEntry(2, 1, false, true, 99, 37, 101)}},
        {3, 0, {planEntry(2, 1), planEntry(0, 1, false, true, 3), planEntry(1, 1, false, true, 0, -64, 191)}},
        {4, 0, {planEntry(0, 1), planEntry(1, 1), planEntry(2, 1), planEntry(3, 1)}},
        {4, 0, {planEntry(3, 1), planEntry(0, 1, false, true, 9), planEntry(1, 1), planEntry(2, 1, false, true, 1, 30, 90)}},
        {3, 5, {planEntry(1, 1, false, true, 7), planEntry(0, 1), planEntry(2, 1, false, true, 250, 64, 64)}},
        {3, 0, {planEntry(0, 1), planEntry(1, 0, false, true, 4), planEntry(2, 2)}},
        {1, 0, {planEntry(0, 1)}},
        {1, 7, {planEntry(0, 1)}},
        {2, 3, {planEntry(1, 0), planEntry(0, 1, false, true, 17)}},
    };
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        DecodeParams p;
        p.channelCount = c.channels;
        p.remapLevel = c.level;
        for (int i = 0; i < c.channels; ++i) {
            p.plan.entry[i] = c.e[i];
            p.plan.order[c.e[i].slot] = std::uint8_t(i);
        }
        for (std::uint32_t w : {1u, 2u, 3u, 17u, 40u})
            for (std::uint32_t h : {1u, 2u, 5u}) {
                const std::size_t n = std::size_t(w) * h;
                Bytes codes(n * std::size_t(c.channels));
                for (auto& b : codes) b = std::uint8_t(rng() % 3 ? rng() % 9 : rng());
                Bytes want = codes, plane(n);
                for (int j = 0; j < c.channels; ++j) {
                    const int F = p.plan.order[j];
                    const PlanEntry& e = p.plan.entry[F];
                    copyChannelToPlane(want.data(), n, c.channels, plane.data(), F);
                    if (e.mode == 0) remapPlane(plane.data(), n, c.level);
                    else if (e.mode == 1) inverseMed(plane.data(), w, h, c.level);
                    assembleChannel(want.data(), n, c.channels, plane.data(), F, p.plan);
                }
                Bytes got = codes;
                DecodeParams q = p;
                rebuildChannels(q, got.data(), w, h, plane);
                ASSERT_EQ(got, want) << c.channels << " channels, " << w << "x" << h;
            }
    }
}

// Per-channel reconstruction: the Mode2Filter mirrors exactly.
TEST(Mode2Filter, ForwardThenInverseProperty) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const std::uint32_t w = round < 8 ? 1 + round : 1 + rng() % 40, h = round % 5 == 0 ? 1 : 1 + rng() % 30;
        const int level = round % 16;
        Bytes samples(std::size_t(w) * h);
        const int style = round % 3;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint32_t x = std::uint32_t(i % w), y = std::uint32_t(i / w);
            samples[i] = style == 0 ? std::uint8_t(rng()) : style == 1 ? std::uint8_t(x * 9 + y * 5 + rng() % 4)
                                                                      : std::uint8_t((x / 3 + y / 2) % 2 ? 240 : 12);
        }
        Bytes codes(samples.size());
        forwardMode2Filter(samples.data(), codes.data(), w, h, level);
        Bytes plane = codes;
        mode2Filter(plane.data(), w, h, level);
        ASSERT_EQ(plane, samples) << w << "x" << h << " L " << level;
    }
}

// Width 1 and height 1 never use the ladders: the byte above (or to the
// left) plus the code.
TEST(Mode2Filter, NarrowPlanes) {
    const RemapTable X = buildRemapTable(2, 3);
    Bytes column = {100, 0, 1, 2, 255};
    Bytes want = column;
    for (std::size_t i = 1; i < want.size(); ++i) want[i] = std::uint8_t(want[i - 1] + X[column[i]]);
    mode2Filter(column.data(), 1, 5, 3);
    EXPECT_EQ(column, want);
    Bytes row = {7, 3, 4, 0, 200};
    Bytes wantRow = row;
    for (std::size_t i = 1; i < wantRow.size(); ++i) wantRow[i] = std::uint8_t(wantRow[i - 1] + X[row[i]]);
    mode2Filter(row.data(), 5, 1, 3);
    EXPECT_EQ(row, wantRow);
}

// The predictor on a hand-worked 3 x 2 plane (L = 0): row 0 by left
// prediction; row 1, x = 1 and 2 through both ladders.
TEST(Mode2Filter, WorkedPlane) {
    // Row 0: 100, 110, 90 (codes: 100, +10 -> 20, -20 -> 39). Row 1: 100 (+0), then coded 0.
    Bytes plane = {100, 20, 39, 0, 0, 0};
    mode2Filter(plane.data(), 3, 2, 0);
    EXPECT_EQ(plane[0], 100);
    EXPECT_EQ(plane[1], 110);
    EXPECT_EQ(plane[2], 90);
    EXPECT_EQ(plane[3], 100);
    // x = 1: W = WW = 100; N 110, NW 100, NE 90, NWW 100; NN 110, NNW 100, NNE 90 (row 0 again).
    // C = 6471 >> 6 = 101; t1 = 0 + a(0..2) = 0 + 0 + 10 + 20 = 30 > 0: table 0, d = 110;
    // ladder 101, 103, 105, 107, 110; lev0[30] = 3 -> pos 105. t2 = 10 + 20 + 0 = 30: table 2,
    // e = 105 + (-16 >> 3) = 103; ladder 105, 104, 104, 103, 103; lev2[30] = 3 -> 104.
    EXPECT_EQ(plane[4], 104);
    // x = 2: W 104, WW 100; N 90, NW 110, NE 90 (margin), NWW 100; NN 90, NNW 110, NNE 90.
    // g1 = 4 - 6 = -2, g2 = 4 - 14 = -10. C = 6153 >> 6 = 96; t1 = -2 + 10 + 20 + 20 = 48: table 0,
    // d = 90 + (-2 >> 3) = 89; ladder 96, 94, 92, 90, 89; lev0[48] = 4 -> pos 90. t2 = 20 + 20 - 10 = 30:
    // e = 90 + (-16 >> 3) = 88; ladder 90, 89, 89, 88, 88; lev2[30] = 3 -> 89.
    EXPECT_EQ(plane[5], 89);
}

TEST(RemapLevelChoice, Lattices) {
    struct Case {
        Bytes samples;
        std::uint32_t w;
        int mode, level;
    };
    const Case cases[] = {
        {{1, 4, 7, 255, 13}, 5, 0, 1},
        {{2, 7, 12, 17}, 4, 0, 2},
        {{15, 46, 77, 255}, 4, 0, 15},
        {{0, 4, 7}, 3, 0, 0},
        {{3, 3, 3, 3}, 4, 0, 3},  // every value 3: L = 3 (3 = L + 0 s); larger L would need 3 >= L
        {{10, 13, 16, 13, 10, 7}, 6, 1, 1},
        {{10, 15, 20, 25}, 4, 1, 2},
        {{10, 11}, 2, 1, 0},
    };
    for (const auto& c : cases) {
        LatticePlane lp{c.samples.data(), c.w, std::uint32_t(c.samples.size() / c.w), c.mode};
        EXPECT_EQ(chooseRemapLevel(&lp, 1), c.level) << int(c.samples[0]);
    }
}

}  // namespace
}  // namespace tqv
