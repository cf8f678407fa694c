// The state of one channel of the mode-2 method and the pieces of its sample
// step that the tests reach directly. The entry points are in mode2_codec.h.
//
// Every sample is predicted by single-precision adaptive linear prediction
// (28 sub-predictions, three blends), refined by five integer bias stages,
// and its residual coded as a ternary symbol plus, when not zero, a magnitude
// from the section's bucket models. All float arithmetic is IEEE single
// precision with round-to-nearest, flush-to-zero of results, no contraction
// (Real and Real4, mode2_float.h); every 28-term dot product is summed in four lanes, lane l taking the
// products l, l + 4, ... l + 24, and the lanes added as (0 + 2) + (1 + 3).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/remap_tables.h"
#include "common/kernels.h"
#include "entropy/adaptive_models.h"
#include "methods/mode2/mode2_float.h"

namespace tqv::mode2 {

inline constexpr int kTerms = 28;
inline constexpr int kSlotCount = 1024;
inline constexpr int kWeightContexts = 1920;
inline constexpr int kBiasStages = 5;
inline constexpr int kBiasCells = 32768;
inline constexpr int kTernaryModels = 15552;
inline constexpr int kLeftMargin = 8;
inline constexpr int kFirstRowContext = 5184;

struct PixelRecord {
    std::int16_t value16;  // sample * 16
    std::int16_t diff16;   // value16 minus the reference * 16 (before prediction: the reference)
    std::int16_t err;      // value16 - blendPrediction
    std::int16_t absErr;
    std::int16_t gradW, gradN, gradNW, gradNE;
    std::uint8_t sign;     // residual class 0 (above), 1 (near zero), 2 (below)
    std::uint8_t mag;      // low 8 bits of |residual|
};

struct WeightSlot {
    Real weights[kTerms];
    Real power[kTerms];
    Real blendNum;
    Real blendDen;
    Real gain;
    std::int32_t uses;  // learning steps taken as the current slot
};

struct BiasCell {
    std::uint8_t shift;
    std::uint8_t count;
    std::int16_t value;
};

// The error `pre` of a young bias cell (context h of a stage's table B) to
// spread to the cells of similar contexts.
struct SpreadJob {
    BiasCell* B;
    int h;
    int pre;
};

// Spreads the errors of the n young cells of a sample (n <= 5, each of its
// own stage, so no two touch the same cell) with the dead zone dz; the
// kernels are in mode2_kernels.h.
using SpreadKernel = void (*)(const SpreadJob* jobs, int n, int dz);

struct TernaryModel {
    std::uint16_t inc;
    std::uint16_t f[3];
};

// The float tables of one decode call; a colour decode works on its own
// modified copy.
struct FloatTables {
    Real fixedWeights[kTerms];
    Real learningRates[kTerms];
    Real neighbourBlend[4][6];  // W, NE, NEE, WW, N, NN

    static FloatTables forPlane();
    static FloatTables forColour();
};

// The cross-channel accumulators of the colour loop (all 0 for a plane).
struct CrossActivity {
    int nw = 0, ne = 0, w = 0, n = 0;
};

// Row buffers hold 8 left-margin records, the row and a right margin of at
// least 5 records. Rows narrower than three columns get a longer right
// margin, up to column 7: the margin copies at the start of a row read
// columns 0..7 of the row above, which must exist. Those extra columns take
// the same replication of the last sample as columns width..width + 4 when
// the second row starts, and start as zero records.
struct Mode2Channel {
    Mode2Channel() = default;
    // Holds pointers into its own buffers.
    Mode2Channel(const Mode2Channel&) = delete;
    Mode2Channel& operator=(const Mode2Channel&) = delete;

    int width = 0;
    int lastColumn = 0;  // highest column a row buffer holds: max(width + 4, 7)
    int stride = 0;      // records per row buffer

    std::vector<WeightSlot> slots;
    std::vector<std::int16_t> slotMap;
    std::vector<BiasCell> biasStore;
    BiasCell* biasTables = nullptr;  // kBiasStages * kBiasCells, on 64-byte lines
    std::vector<TernaryModel> ternaryModels;

    Real subPredictions[kTerms] = {};
    Real pFixed = 0.0f, pSlot = 0.0f, pNeighbour = 0.0f;
    int currentSlot = 0;

    // Two slot rows of width + 4 entries; entry 2 is column 0.
    std::vector<std::int16_t> slotRowStore;
    int slotRowCurrent = 0;  // which of the two is the current row
    int slotCursor = 0;      // entry of the current column

    int biasContext[kBiasStages] = {};
    int stagePrediction[kBiasStages] = {};
    int stageCorrection[kBiasStages] = {};
    int blendPrediction = 0;
    // Set when a float prediction fell outside the signed 32-bit range (or
    // was NaN) and was saturated; the encoder refuses to write such a stream.
    bool predictionSaturated = false;
    int codingContext = 15;
    int magnitudeContextEven = 0, magnitudeContextOdd = 0;
    int slotsUsed = 0;
    int nearLo = 0, nearHi = 0, deadZone = 0;
    int order = 0;
    int hasReference = 0;
    SpreadKernel spread = nullptr;  // chosen once per decode from the processor
    int digit[5] = {};
    int levelBase[260] = {};
    std::uint8_t activityLevel[120] = {};
    ResidualCodeTables tables{};

    // Row buffers: role 0 current, 1 N, 2 NN, 3 NNN, 4 NNNN.
    std::vector<PixelRecord> rowStore;
    int role[5] = {0, 1, 2, 3, 4};
    PixelRecord* pos[5] = {};  // column x of each role

    PixelRecord* rowStart(int r) { return rowStore.data() + std::size_t(role[r]) * std::size_t(stride) + kLeftMargin; }
    std::int16_t* slotRow(int which) { return slotRowStore.data() + std::size_t(which) * std::size_t(width + 4); }
};

// contribution[k] of digit j is k * 64 * 3^j.
inline constexpr int kDigitWeight[5] = {64, 192, 576, 1728, 5184};

// The correction a bias cell yields.
inline int cellCorrection(const BiasCell& c) { return (int(c.value) + (1 << (c.shift - 1))) >> c.shift; }

inline int absi(int v) { return v < 0 ? -v : v; }

// sgn with the dead zone: +1 above it, -1 below it, 0 inside.
inline int sgnDead(int t, int dz) { return (t > dz) - (t < -dz); }

// Sets up a fresh state (remap level L, position `order` in the decoding
// order), with the kernels for the processor features `cpu`.
void initChannel(Mode2Channel& ch, int width, int order, int hasReference, int remapLevel,
                 const CpuFeatures& cpu = CpuFeatures::detect());
// Prepares buffers, slot rows and predictions for row y.
void beginRow(Mode2Channel& ch, int y);
void advanceColumn(Mode2Channel& ch);
// Bias-stage updates after the sample (value16 = 16 * sample).
void updateBias(Mode2Channel& ch, int value16);
void completeRecord(Mode2Channel& ch, int s, int r);
// Evidence for the coding models of contexts similar to the current one.
void trainModels(Mode2Channel& ch, int n, int r, BucketModelTable& buckets);
void rescaleTernary(TernaryModel& m);

// Gives the next weight slot to a weight context seen for the first time.
// Slots 1..1023 exist; a channel that would need more is refused.
int newSlot(Mode2Channel& ch, int weightContext);
// Coding context of the first row of a plane, from C[-1] and C[-2]; also sets
// the magnitude contexts.
int firstRowContext(Mode2Channel& ch);
// blendPrediction may be any signed 32-bit number, and the integer work that
// starts from it (the bias cascade, the sample prediction, the error fields)
// wraps modulo 2^32 as two's-complement 32-bit arithmetic does. These do it
// without signed overflow.
inline int wrapAdd(int a, int b) { return int(std::uint32_t(a) + std::uint32_t(b)); }
inline int wrapSub(int a, int b) { return int(std::uint32_t(a) - std::uint32_t(b)); }
// |v| with |INT32_MIN| = INT32_MIN, as the negation wraps.
inline int wrapAbs(int v) { return v < 0 ? wrapSub(0, v) : v; }

// A prediction in the bias cascade: sums, differences and multiples of it
// wrap (the neighbour terms it meets are small and cannot overflow alone).
struct Wrapping {
    int v;
    operator int() const { return v; }
};
inline Wrapping operator+(Wrapping a, int b) { return {wrapAdd(a.v, b)}; }
inline Wrapping operator+(int a, Wrapping b) { return {wrapAdd(a, b.v)}; }
inline Wrapping operator-(Wrapping a, int b) { return {wrapSub(a.v, b)}; }
inline Wrapping operator-(int a, Wrapping b) { return {wrapSub(a, b.v)}; }
inline Wrapping operator*(int k, Wrapping a) { return {int(std::uint32_t(k) * std::uint32_t(a.v))}; }

// True when the float prediction has a value as a signed 32-bit integer
// (-2^31 <= p < 2^31); false beyond that range and for NaN.
inline bool predictionInRange(float p) { return p >= -2147483648.0f && p < 2147483648.0f; }
// blendPrediction from the float prediction: truncation toward zero over the
// whole signed 32-bit range (floats beyond 2^24 are whole numbers and come
// through unchanged). Outside it, where only damaged streams go (the
// encoder refuses to write such a prediction), the prediction saturates to
// INT32_MIN or INT32_MAX, and NaN gives 0.
int truncatePrediction(float p);
// The sample prediction (0..255) from the bias cascade's result a5.
inline int samplePrediction(int a5) {
    int p = wrapAdd(a5, 7) >> 4;
    return p < 0 ? 0 : p > 254 ? 255 : p;
}
// Stage 4's sign bit 9 expression: a - C[0].d + NN[+1].d - H with H the sum
// of four neighbours shifted right as an unsigned number.
inline std::uint32_t stageFourTermNine(int a, int c0d, int nn1d, int sumOfFour) {
    const std::uint32_t h = std::uint32_t(sumOfFour) >> 1;
    return std::uint32_t(a) - std::uint32_t(c0d) + std::uint32_t(nn1d) - h;
}

// 28-term dot product in the four-lane order.
inline Real dot28(const Real* a, const Real* b) {
    Real4 lane = load4(a) * load4(b);
    for (int g = 4; g < kTerms; g += 4) lane = lane + load4(a + g) * load4(b + g);
    return (laneOf(lane, 0) + laneOf(lane, 2)) + (laneOf(lane, 1) + laneOf(lane, 3));
}

}  // namespace tqv::mode2
