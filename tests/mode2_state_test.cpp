// Mode-2 channel state: what a fresh channel holds, the level and activity
// tables, the row roll, the first-row context, the bias-cell life cycle and
// the integer details of the prediction that no round trip can pin (the
// encoder shares them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "methods/mode2/mode2_channel.h"

namespace tqv::mode2 {
namespace {

TEST(Mode2State, FreshChannel) {
    Mode2Channel ch;
    initChannel(ch, 10, 0, 0, 0);
    EXPECT_EQ(ch.codingContext, 15);
    EXPECT_EQ(ch.slotsUsed, 0);
    for (auto n : ch.slotMap) ASSERT_EQ(n, 0);
    for (auto s : ch.slotRowStore) ASSERT_EQ(s, 0);
    EXPECT_EQ(valueOf(ch.slots[0].gain), 1.0f);
    EXPECT_EQ(valueOf(ch.slots[1].gain), 0.0f);
    EXPECT_EQ(ch.slots[0].uses, 0);
    for (int i = 0; i < kBiasStages * kBiasCells; ++i) {
        const BiasCell& c = ch.biasTables[i];
        ASSERT_EQ(c.shift, 5);
        ASSERT_EQ(c.count, 2);
        ASSERT_EQ(c.value, 0);
    }
    for (const TernaryModel& m : ch.ternaryModels) {
        ASSERT_EQ(m.inc, 4096);
        ASSERT_EQ(m.f[0], 2048);
        ASSERT_EQ(m.f[1], 2816);
        ASSERT_EQ(m.f[2], 2816);
    }
    EXPECT_EQ(ch.nearLo, -7);
    EXPECT_EQ(ch.nearHi, 8);
    EXPECT_EQ(ch.deadZone, 1);
    Mode2Channel l3;
    initChannel(l3, 10, 1, 1, 3);
    EXPECT_EQ(l3.nearLo, -55);
    EXPECT_EQ(l3.nearHi, 56);
    EXPECT_EQ(l3.deadZone, 13);
}

TEST(Mode2State, LevelAndActivityTables) {
    Mode2Channel ch;
    initChannel(ch, 4, 2, 0, 0);
    auto level = [&](int k) { return (ch.levelBase[k] - 512) / 16; };
    EXPECT_EQ(level(0), 0);
    EXPECT_EQ(level(17), 0);
    EXPECT_EQ(level(18), 1);
    EXPECT_EQ(level(20), 1);
    EXPECT_EQ(level(21), 2);
    EXPECT_EQ(level(235), 12);
    EXPECT_EQ(level(236), 13);
    EXPECT_EQ(level(237), 14);
    for (int k = 238; k < 260; ++k) EXPECT_EQ(level(k), 15) << k;
    EXPECT_EQ(ch.levelBase[259], 512 + 240);
    EXPECT_EQ(ch.activityLevel[0], 0);
    EXPECT_EQ(ch.activityLevel[4], 0);
    EXPECT_EQ(ch.activityLevel[5], 1);
    EXPECT_EQ(ch.activityLevel[87], 13);
    EXPECT_EQ(ch.activityLevel[88], 14);
    EXPECT_EQ(ch.activityLevel[119], 14);
}

TEST(Mode2State, FirstSampleOfAPlane) {
    Mode2Channel ch;
    initChannel(ch, 5, 0, 0, 0);
    EXPECT_EQ(firstRowContext(ch), 5184 + 128 + 0 + 0 + 1728 + 15);
    EXPECT_EQ(ch.magnitudeContextEven, ch.levelBase[4] + 15);
    EXPECT_EQ(ch.magnitudeContextOdd, ch.levelBase[0] + 15);
    // A bright left neighbour that fell from the one before, with signs 2 and 0.
    PixelRecord* C = ch.pos[0];
    C[-2].value16 = 16 * 200;
    C[-2].sign = 0;
    C[-1].value16 = 16 * 120;
    C[-1].sign = 2;
    EXPECT_EQ(firstRowContext(ch), 5184 + 0 + 192 * 2 + 0 + 1728 * 2 + 15);
    EXPECT_EQ(ch.magnitudeContextEven, ch.levelBase[124] + 15);
    EXPECT_EQ(ch.magnitudeContextOdd, ch.levelBase[120] + 15);
}

PixelRecord marked(int v) {
    PixelRecord r{};
    r.value16 = std::int16_t(v);
    return r;
}

// The roll at y = 1 leaves row 0 with a mirrored right margin as N and with
// replicated margins in the three rows above it; the new row's left margin
// comes from N.
TEST(Mode2State, RowRollAfterTheFirstRow) {
    const int w = 5;
    Mode2Channel ch;
    initChannel(ch, w, 0, 0, 0);
    PixelRecord* row0 = ch.pos[0];
    for (int x = 0; x < w; ++x) row0[x] = marked(100 + x);
    beginRow(ch, 1);
    const PixelRecord* N = ch.rowStart(1);
    EXPECT_EQ(N, row0);
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(N[w + k].value16, N[w - 1 - k].value16) << k;
    for (int r = 2; r <= 4; ++r) {
        const PixelRecord* up = ch.rowStart(r);
        for (int x = 0; x < w; ++x) EXPECT_EQ(up[x].value16, 100 + x);
        for (int c = w; c <= w + 4; ++c) EXPECT_EQ(up[c].value16, 100 + w - 1) << "row " << r << " column " << c;
        for (int k = 1; k <= 8; ++k) EXPECT_EQ(up[-k].value16, up[k - 1].value16);
    }
    const PixelRecord* C = ch.pos[0];
    for (int k = 1; k <= 8; ++k) EXPECT_EQ(C[-k].value16, N[k - 1].value16) << k;
    EXPECT_EQ(C[0].diff16, 0);
    EXPECT_EQ(ch.slotCursor, 2);
}

// With one column the mirror copies columns 0, -1, -2, -3, -4 into 1..5;
// the left margin of the next row reads columns up to 7, which exist.
TEST(Mode2State, MirrorOfASingleColumn) {
    Mode2Channel ch;
    initChannel(ch, 1, 0, 0, 0);
    EXPECT_GE(ch.lastColumn, 7);
    PixelRecord* cur = ch.rowStart(0);
    for (int c = -8; c <= 0; ++c) cur[c] = marked(50 + c);
    beginRow(ch, 2);
    const PixelRecord* N = ch.rowStart(1);
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(N[1 + k].value16, 50 - k) << k;
}

BiasCell& stageCell(Mode2Channel& ch, int stage, int h) {
    return ch.biasTables[std::size_t(stage) * kBiasCells + std::size_t(h)];
}

// Every stage uses cell h with prediction p and correction c, then learns value16.
void learnAt(Mode2Channel& ch, int h, int p, int c, int value16) {
    for (int s = 0; s < kBiasStages; ++s) {
        ch.biasContext[s] = h;
        ch.stagePrediction[s] = p;
        ch.stageCorrection[s] = c;
    }
    updateBias(ch, value16);
}

TEST(Mode2State, BiasCellLifeCycle) {
    Mode2Channel ch;
    initChannel(ch, 4, 0, 0, 0);
    const int h = 0x1235;
    learnAt(ch, h, 1000, 0, 1010);  // m = 10
    BiasCell& c = stageCell(ch, 0, h);
    EXPECT_EQ(c.value, 14);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.shift, 5);
    EXPECT_EQ(cellCorrection(c), 0);

    // Errors of zero walk the cell through its shifts: 2 + 7 + 46 + 197 updates.
    Mode2Channel z;
    initChannel(z, 4, 0, 0, 0);
    BiasCell& y = stageCell(z, 2, h);
    const struct {
        int updates, shift, count;
    } steps[] = {{1, 5, 1}, {2, 6, 7}, {9, 7, 46}, {55, 8, 197}, {251, 8, 1}, {252, 8, 0}};
    int done = 0;
    for (const auto& st : steps) {
        while (done < st.updates) {
            learnAt(z, h, 500, 0, 500);
            ++done;
        }
        EXPECT_EQ(y.shift, st.shift) << st.updates;
        EXPECT_EQ(y.count, st.count) << st.updates;
    }
    // A mature cell takes the plain update and spreads nothing.
    const BiasCell before = stageCell(z, 2, h + 1);
    learnAt(z, h, 500, 0, 530);
    EXPECT_EQ(y.value, 30);
    EXPECT_EQ(y.count, 0);
    EXPECT_EQ(stageCell(z, 2, h + 1).value, before.value);

    // Large errors do not count down.
    Mode2Channel big;
    initChannel(big, 4, 0, 0, 0);
    learnAt(big, h, 100, 0, 140);
    EXPECT_EQ(stageCell(big, 4, h).count, 2);
    EXPECT_EQ(stageCell(big, 4, h).value, 44);
}

TEST(Mode2State, BiasSpreadingStaysInItsActivityBlock) {
    for (int q : {0, 3}) {
        Mode2Channel ch;
        initChannel(ch, 4, 0, 0, 0);
        const int h = 0x2468 | q;
        const int M = h ^ 0x7FF0;
        learnAt(ch, h, 0, 0, 400);
        auto untouched = [&](int idx) {
            const BiasCell& c = stageCell(ch, 1, idx);
            return c.value == 0 && c.count == 2;
        };
        if (q == 0) {
            EXPECT_TRUE(untouched(h - 1));
            EXPECT_TRUE(untouched(M - 1));
            EXPECT_TRUE(untouched((h ^ 0x10) - 1));
            EXPECT_FALSE(untouched(h + 1));
        } else {
            EXPECT_TRUE(untouched(h + 1));
            EXPECT_TRUE(untouched(M + 1));
            EXPECT_TRUE(untouched((h ^ 0x10) + 1));
            EXPECT_FALSE(untouched(h - 1));
        }
        EXPECT_FALSE(untouched(M));
        EXPECT_LT(stageCell(ch, 1, M).value, 0);  // the mirrored context learns the opposite sign
    }
}

// next(g) moves a context in prediction class 3 to class 2.
TEST(Mode2State, SpreadingToTheNextPredictionClass) {
    Mode2Channel ch;
    initChannel(ch, 4, 0, 0, 0);
    const int h = 0x0400 | (3 << 2) | 1;  // prediction class 3
    learnAt(ch, h, 0, 0, 400);
    const int g = h ^ 0x4000;
    EXPECT_NE(stageCell(ch, 0, (g & ~12) | (2 << 2)).value, 0);
    EXPECT_EQ(stageCell(ch, 0, g & ~12).value, 0);
}

TEST(Mode2State, StageFourUnsignedShift) {
    // A sum of -2 shifted as unsigned is 2^31 - 1.
    EXPECT_EQ(stageFourTermNine(0, 0, 0, -2), 0u - 0x7FFFFFFFu);
    EXPECT_EQ(stageFourTermNine(100, 16, 32, 8), 112u);
    EXPECT_EQ(stageFourTermNine(0, 0, 0, 6), std::uint32_t(-3));
}

// blendPrediction is the float truncated toward zero over the whole signed
// 32-bit range; beyond it and for NaN it saturates (NaN to 0).
TEST(Mode2State, TruncationsOfThePrediction) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float p;
        std::int32_t want;
        bool inRange;
    } cases[] = {
        {-0.5f, 0, true},
        {4095.9f, 4095, true},
        {-17.9f, -17, true},
        {16777216.0f, 16777216, true},
        {-16777216.0f, -16777216, true},
        {16777218.0f, 16777218, true},  // beyond 2^24, where valid streams do go
        {-23068672.0f, -23068672, true},
        {2147483520.0f, 2147483520, true},  // 2^31 - 128, the largest float below 2^31
        {-2147483520.0f, -2147483520, true},
        {-2147483648.0f, INT32_MIN, true},
        {2147483648.0f, INT32_MAX, false},
        {3e9f, INT32_MAX, false},
        {-3e9f, INT32_MIN, false},
        {inf, INT32_MAX, false},
        {-inf, INT32_MIN, false},
        {std::numeric_limits<float>::quiet_NaN(), 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncatePrediction(c.p), c.want) << c.p;
        EXPECT_EQ(predictionInRange(c.p), c.inRange) << c.p;
    }
}

TEST(Mode2State, SamplePrediction) {
    EXPECT_EQ(samplePrediction(8), 0);
    EXPECT_EQ(samplePrediction(9), 1);
    EXPECT_EQ(samplePrediction(-8), 0);
    EXPECT_EQ(samplePrediction(4072), 254);
    EXPECT_EQ(samplePrediction(4073), 255);
    EXPECT_EQ(samplePrediction(5000), 255);
    // a5 + 7 wraps as 32-bit arithmetic does.
    EXPECT_EQ(samplePrediction(INT32_MAX - 7), 255);
    EXPECT_EQ(samplePrediction(INT32_MAX - 6), 0);
    EXPECT_EQ(samplePrediction(INT32_MIN), 0);
}

// Near the ends of the 32-bit range the cascade's sums and differences wrap:
// the error fields and the bias cells keep the low bits of the wrapped values.
TEST(Mode2State, PredictionsNearTheEndsOfTheRange) {
    Mode2Channel ch;
    initChannel(ch, 4, 0, 0, 0);
    beginRow(ch, 1);
    ch.blendPrediction = INT32_MIN + 16;
    ch.codingContext = 0;
    completeRecord(ch, 3, 0);
    EXPECT_EQ(ch.pos[0][0].err, 48 - 16);  // 48 - (-2^31 + 16), modulo 2^16
    EXPECT_EQ(ch.pos[0][0].absErr, 32);

    const int h = 0x0123;
    // m = 100 - (INT32_MIN + 5) wraps to INT32_MIN + 95: low 16 bits 95, then
    // 4 sgn(m) with m negative; |m| is large, so the count stays.
    learnAt(ch, h, INT32_MIN + 5, 0, 100);
    EXPECT_EQ(stageCell(ch, 0, h).value, 95 - 4);
    EXPECT_EQ(stageCell(ch, 0, h).count, 2);
    // m = INT32_MIN exactly: its magnitude wraps to itself and counts as small.
    Mode2Channel w;
    initChannel(w, 4, 0, 0, 0);
    learnAt(w, h, INT32_MIN, 0, 0);
    EXPECT_EQ(stageCell(w, 0, h).count, 1);
    // The cascade's unsigned term wraps with the prediction.
    EXPECT_EQ(stageFourTermNine(INT32_MAX, -16, 0, 0), 0x8000000Fu);
}

TEST(Mode2State, TernaryRescaleSteps) {
    TernaryModel m{4096, {3, 20000, 1}};
    const int incs[] = {2048, 1024, 512, 256, 224, 192, 160, 128, 96, 64, 32, 30, 28, 26, 24, 22, 20, 18, 16, 16};
    for (int want : incs) {
        rescaleTernary(m);
        EXPECT_EQ(m.inc, want);
    }
    EXPECT_EQ(m.f[0], 1);
    EXPECT_EQ(m.f[2], 1);
}

// The four-lane order of a 28-term sum: (lane0 + lane2) + (lane1 + lane3).
TEST(Mode2State, DotProductLaneOrder) {
    Real a[kTerms], b[kTerms];
    for (int k = 0; k < kTerms; ++k) a[k] = b[k] = 0.0f;
    for (int k = 0; k < kTerms; ++k) b[k] = 1.0f;
    a[0] = 1e8f;   // lane 0
    a[2] = -1e8f;  // lane 2
    a[1] = 1.0f;   // lane 1
    a[5] = 1.0f;   // lane 1
    a[3] = 0.5f;   // lane 3
    EXPECT_EQ(valueOf(dot28(a, b)), 2.5f);
    // Left to right the small terms would vanish against 1e8.
    a[4] = 3.0f;  // lane 0: 1e8 + 3 rounds to 1e8
    EXPECT_EQ(valueOf(dot28(a, b)), 2.5f);
}

}  // namespace
}  // namespace tqv::mode2
