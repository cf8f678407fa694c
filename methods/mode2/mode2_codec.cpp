// The mode-2 method, written once over the coder: the decode instantiation
// searches the models for the symbol, the encode instantiation codes the
// symbol it is given; every model update in between is shared code.
#include "methods/mode2/mode2_codec.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "common/float_mode.h"
#include "methods/mode2/mode2_channel.h"
#include "methods/mode2/mode2_kernels.h"

namespace tqv {
namespace mode2 {
namespace {

constexpr float kFixedWeights[kTerms] = {-0.05f, -0.07f, 0.3f,  0.18f, -0.03f, 0.04f, 0.06f, -0.01f, 0.06f, 0.16f,
                                         0.0f,   -0.01f, -0.1f, -0.02f, 0.05f, 0.05f, 0.06f, 0.0f,   0.04f, 0.02f,
                                         0.04f,  0.02f,  0.04f, 0.05f,  0.07f, 0.0f,  0.03f, 0.02f};
constexpr float kLearningRates[kTerms] = {0.0108f, 0.0069f, 0.0054f, 0.0052f, 0.0042f, 0.0042f, 0.0042f,
                                          0.0039f, 0.0035f, 0.0035f, 0.0028f, 0.0028f, 0.0027f, 0.0026f,
                                          0.0026f, 0.0024f, 0.0023f, 0.0023f, 0.0022f, 0.0021f, 0.0019f,
                                          0.0019f, 0.0017f, 0.0017f, 0.0015f, 0.0015f, 0.0011f, 0.0009f};
constexpr float kNeighbourBlend[4][6] = {{0.4f, 0.1f, 0.15f, 0.23f, 0.04f, 0.03f},
                                         {0.26f, 0.23f, 0.13f, 0.12f, 0.15f, 0.12f},
                                         {0.27f, 0.22f, 0.26f, 0.08f, 0.12f, 0.05f},
                                         {0.3f, 0.14f, 0.08f, 0.22f, 0.18f, 0.09f}};

constexpr int kRatioThresholds[6][13] = {
    {6, 14, 28, 4, 8, 26, 4096, 6144, 13056, 10240, 14336, 26624, 36864},
    {4, 15, 42, 1, 8, 19, 2560, 6912, 11264, 10240, 28672, 71680, 139264},
    {5, 14, 21, 4, 9, 25, 3840, 8448, 12032, 16384, 26624, 43008, 83968},
    {6, 11, 20, 5, 11, 23, 2816, 5888, 10496, 22528, 32768, 51200, 131072},
    {0, 11, 30, 7, 13, 22, 4352, 8448, 14848, 16384, 38912, 57344, 94208},
    {7, 10, 31, -1, 11, 21, -256, 1024, 5888, -2048, -2048, -2048, 145408},
};

constexpr int kLevelThresholds[15] = {17, 20, 27, 37, 49, 70, 93, 124, 157, 191, 205, 228, 235, 236, 237};
constexpr int kActivityThresholds[15] = {4, 6, 8, 11, 14, 17, 21, 25, 30, 37, 45, 55, 67, 87, 120};
constexpr std::uint8_t kShiftCounts[9] = {0, 0, 0, 0, 0, 2, 7, 46, 197};

// Bias-stage thresholds: activity t1..t3 and prediction u1..u3, for a plane
// and for a colour channel.
struct StageThresholds {
    int t[3];
    int u[3];
};
constexpr StageThresholds kPlaneStages[5] = {{{240, 400, 752}, {288, 720, 3536}},
                                             {{11, 24, 39}, {240, 1024, 2400}},
                                             {{13, 25, 58}, {688, 1216, 2464}},
                                             {{9, 19, 37}, {592, 1568, 2896}},
                                             {{10, 21, 39}, {368, 1952, 3056}}};
constexpr StageThresholds kColourStages[5] = {{{240, 400, 752}, {288, 720, 3536}},
                                              {{10, 24, 55}, {144, 1056, 2256}},
                                              {{4, 12, 33}, {640, 1280, 2576}},
                                              {{9, 19, 37}, {592, 1568, 2896}},
                                              {{10, 21, 39}, {368, 1952, 3056}}};

// Kinds of sample step: the plane, and colour positions by their order.
enum Kind { kPlane = 0, kColour0 = 1, kColour1 = 2, kColour23 = 3 };

inline int absi(int v) { return v < 0 ? -v : v; }

// Field readers over a record pointer and a column offset.
inline int V(const PixelRecord* r, int k) { return r[k].value16; }
inline int D(const PixelRecord* r, int k) { return r[k].diff16; }
inline int E(const PixelRecord* r, int k) { return r[k].err; }
inline int AE(const PixelRecord* r, int k) { return r[k].absErr; }
inline int M(const PixelRecord* r, int k) { return r[k].mag; }


inline int band(const Mode2Channel& ch, int x) { return (x < ch.nearLo) + (x <= ch.nearHi); }
inline bool within(const Mode2Channel& ch, int x) { return ch.nearLo <= x && x <= ch.nearHi; }

// Look-back training of slot S on the previous sample of the channel.
void lookBack(Mode2Channel& ch, WeightSlot& S, const FloatTables& ft, int left16) {
    const float* sub = ch.subPredictions;
    const Float4 e = splat4((float(left16) - (dot28(S.weights, sub) + ch.pFixed)) * 2.1f);
    const Float4 k = splat4(S.gain * 7744.0f);
    const Float4 rate = splat4(0.023f);
    for (int g = 0; g < kTerms; g += 4) {
        const Float4 sp = load4(sub + g);
        const Float4 power = load4(S.power + g);
        const Float4 np = power + (sp * sp - power) * rate;
        store4(S.power + g, np);
        store4(S.weights + g, load4(S.weights + g) + ((load4(ft.learningRates + g) * e) * sp) / (np + k));
    }
}

// The cells that updateBias spreads to lie on 23 cache lines of their own
// (a context's 16 activity and prediction classes share one line); asking
// for them now lets them arrive while the sample is decoded.
inline void prefetchSpreading(const BiasCell* table, int h) {
#if defined(__GNUC__) || defined(__clang__)
    const std::size_t hLine = unsigned(h) & ~15u, mLine = hLine ^ 0x7FF0u;
    __builtin_prefetch(table + mLine, 1);
    for (std::size_t bit = 0x4000; bit >= 0x10; bit >>= 1) {
        __builtin_prefetch(table + (hLine ^ bit), 1);
        __builtin_prefetch(table + (mLine ^ bit), 1);
    }
#else
    (void)table;
    (void)h;
#endif
}

// The records a sample's prediction reads: its own rows and, in a colour
// image, the current and the two rows above of the channels O and Q.
struct Neighbourhood {
    const PixelRecord *C, *N, *NN, *NNN, *NNNN;
    const PixelRecord *OC, *ON, *ONN, *QC, *QN, *QNN;
};

// The eleven sign bits of a bias context: bit 15 + i of X_i at bit 4 + i
// (each bit taken in place, then all moved down together).
inline int signBits(const int* x, std::uint32_t x9) {
    std::uint32_t b = 0;
    for (int i = 0; i < 11; ++i) b |= (i == 9 ? x9 : std::uint32_t(x[i])) & (1u << (15 + i));
    return int(b >> 11);
}

// One stage of the bias cascade: its context from the activity V and the
// prediction a, and the corrected prediction; `activity` is S1 for the
// first stage and E for the others.
template <int kKind, int kSt>
inline int biasStage(Mode2Channel& ch, const Neighbourhood& nb, int activity, int prediction) {
    constexpr bool colour = kKind != kPlane;
    const Wrapping a{prediction};
    constexpr StageThresholds t = colour ? kColourStages[kSt] : kPlaneStages[kSt];
    const PixelRecord *C = nb.C, *N = nb.N, *NN = nb.NN, *NNN = nb.NNN, *NNNN = nb.NNNN;
    const PixelRecord *OC = nb.OC, *ON = nb.ON, *ONN = nb.ONN, *QC = nb.QC, *QN = nb.QN, *QNN = nb.QNN;
    (void)NNNN, (void)OC, (void)ON, (void)ONN, (void)QC, (void)QN, (void)QNN;
    int h = (activity > t.t[0]) + (activity > t.t[1]) + (activity > t.t[2]);
    h += 4 * ((a > t.u[0]) + (a > t.u[1]) + (a > t.u[2]));
    int x[11];
    std::uint32_t x9u = 0;
    if constexpr (kSt == 0) {
        x[0] = E(C, -3);
        x[1] = E(C, -1);
        x[2] = E(C, -7) + E(C, -5) + E(C, -3) + E(N, -3);
        x[3] = E(C, -2) + 2 * E(C, -4) + E(NNN, 0);
        x[4] = E(C, -1) + E(N, -1) + E(N, 0) + E(N, 1);
        if constexpr (colour) {
            x[5] = E(C, -2);
            x[6] = E(OC, -1) + E(OC, -3);
            x[7] = E(QC, -3) + E(QC, -1);
            x[8] = E(OC, -2);
            x[9] = E(QC, -1);
            x[10] = E(QC, -2);
        } else {
            x[5] = E(C, -7);
            x[6] = E(C, -5);
            x[7] = E(C, -4);
            x[8] = E(C, -6) + E(C, -4);
            x[9] = E(C, -8) + E(C, -4) + E(NN, 0) + E(NN, 1);
            x[10] = E(C, -5) + E(C, -7) + E(C, -3) + E(N, 3);
        }
    } else if constexpr (kSt == 1) {
        if constexpr (colour) {
            x[0] = V(C, -5) - a;
            x[1] = V(NNNN, 4) - a;
            x[2] = V(N, 5) - a;
            x[3] = D(OC, -1) - D(ON, 1) - a + D(N, 2) + D(C, 0);
            x[4] = D(OC, -1) - D(ONN, -2) - a + D(C, 0) + D(NN, -1);
            x[5] = D(QC, -1) - D(QC, -2) - a + D(C, -1) + D(C, 0);
            x[6] = D(QN, 1) - D(QNN, 1) - a + D(N, 0) + D(C, 0);
            x[7] = D(C, -5) - a + D(C, 0);
            x[8] = D(C, -3) - a + D(C, 0) - D(N, 2) + D(N, 5);
            x[9] = D(ON, -1) + D(ONN, -1) - 2 * D(OC, -1);
            x[10] = V(OC, -1) - V(OC, -2) - a + V(C, -1);
        } else {
            x[0] = a - V(C, -5);
            x[1] = a - V(NNNN, -3);
            x[2] = a - V(NNNN, 2);
            x[3] = a - V(NNNN, 4);
            x[4] = a - V(N, 5);
            x[5] = a - V(C, -2) + V(N, 0) - V(N, 2);
            x[6] = a - V(N, -1) + V(NNNN, -1) - V(NNN, 0);
            x[7] = a - V(NN, 1) + V(NNNN, 3) - V(NN, 2);
            x[8] = V(N, 2) - V(N, 5) + a - V(C, -3);
            x[9] = a - V(C, -3) + V(N, -5) - V(N, -2);
            x[10] = a - V(N, 4) + V(NNNN, 4) - V(NNN, 0);
        }
    } else if constexpr (kSt == 2) {
        if constexpr (colour) {
            x[0] = 208 - V(QC, -1);
            x[1] = V(C, -2) - a;
            x[2] = V(NN, 0) - a;
            x[3] = 2 * V(C, -1) - a - V(C, -2);
            x[4] = 2 * V(N, 0) - a - V(NN, 0);
            x[5] = 2 * D(C, -1) - a + D(C, 0) - D(C, -2);
            x[6] = V(N, -1) - V(ON, -2) + V(OC, -1) - a;
            x[7] = V(NN, 0) - V(ONN, -1) + V(OC, -1) - a;
            x[8] = V(NN, 0) - V(QNN, -1) + V(QC, -1) - a;
            x[9] = D(C, -1) - a + D(C, 0) - D(N, 0) + D(N, 1);
            x[10] = D(N, -1) - a + D(C, 0) - D(NN, 0) + D(N, 1);
        } else {
            x[0] = a - V(C, -2);
            x[1] = a - V(NNN, -2);
            x[2] = a - V(NNNN, 0);
            x[3] = V(NNN, 1) - a;
            x[4] = a - V(NNNN, 3);
            x[5] = a - 2 * V(C, -1) + V(C, -2);
            x[6] = V(NNN, 0) - V(N, 0) + a - V(NN, 0);
            x[7] = a - V(NN, 0) + V(NNN, 1) - V(N, 1);
            x[8] = a - V(N, 3) + V(NNN, 2) - V(NN, -1);
            x[9] = V(NNNN, 0) + a - V(NN, -2) - V(NN, 2);
            x[10] = 3 * (V(NN, 0) - V(N, 0)) + a - V(NNN, 0);
        }
    } else if constexpr (kSt == 3) {
        x[0] = a - V(C, -3);
        x[1] = a - D(C, -1) - D(C, 0);
        x[2] = 2 * a - D(N, 0) - D(C, 0) - V(N, 0);
        x[3] = a - V(NNN, 0);
        x[4] = a - D(C, 0) - D(NN, 1);
        x[5] = a - V(N, 3);
        x[6] = a - D(N, 0) + D(N, -2) - V(C, -2);
        x[7] = 2 * V(N, 1) - a - V(NN, 2);
        x[8] = a - V(N, -1) + V(NN, -3) - V(N, -2);
        x9u = stageFourTermNine(a, D(C, 0), D(NN, 1), D(N, 0) + D(N, -1) + D(N, 2) + D(N, 1));
        x[9] = 0;
        x[10] = a - V(C, -3) + 3 * (V(C, -2) - V(C, -1));
    } else if constexpr (kSt == 4) {
        x[0] = a - D(C, -4) - D(C, 0);
        x[1] = a - D(C, 0) - D(N, -2);
        x[2] = a - D(C, 0) - D(N, 4);
        x[3] = a - V(C, -1) - V(N, 0) + V(N, -1);
        x[4] = a - D(C, 0) + D(NN, 0) - 2 * D(N, 0);
        x[5] = a - 2 * V(N, -1) + V(NN, -2);
        x[6] = V(NNN, 0) + a - D(C, 0) - D(NN, -1) - V(N, 1);
        x[7] = a - D(C, -3) - D(C, 0) - V(N, 0) + V(N, -3);
        x[8] = a - 2 * D(C, -2) - D(C, 0) + D(C, -4);
        x[9] = V(NNN, 0) + a - V(C, -2) - D(C, 0) - D(NNN, 2);
        x[10] = a - ((V(N, -1) + V(N, 1) + 2 * V(N, 0)) >> 2);
    }
    if constexpr (kSt == 3) {
        h |= signBits(x, x9u);
    } else {
        h |= signBits(x, std::uint32_t(x[9]));
    }
    const BiasCell* table = ch.biasTables + std::size_t(kSt) * kBiasCells;
    const BiasCell& cell = table[h];
    const int c = cellCorrection(cell);
    // Only a young cell spreads its error.
    if (cell.count != 0) prefetchSpreading(table, h);
    ch.biasContext[kSt] = h;
    ch.stageCorrection[kSt] = c;
    ch.stagePrediction[kSt] = a + c;
    return ch.stagePrediction[kSt];
}

// predictSample: the float blends, the bias cascade and the coding
// contexts. Returns the sample prediction P (0..255).
template <int kKind>
int predictSample(Mode2Channel& ch, const Mode2Channel* O, const Mode2Channel* Q, const CrossActivity& A,
                  const FloatTables& ft) {
    constexpr bool colour = kKind != kPlane;
    const PixelRecord* C = ch.pos[0];
    const PixelRecord* N = ch.pos[1];
    const PixelRecord* NN = ch.pos[2];
    const PixelRecord* NNN = ch.pos[3];
    const PixelRecord* NNNN = ch.pos[4];
    const PixelRecord *OC = nullptr, *ON = nullptr, *ONN = nullptr;
    const PixelRecord *QC = nullptr, *QN = nullptr, *QNN = nullptr;
    if constexpr (colour) {
        OC = O->pos[0];
        ON = O->pos[1];
        ONN = O->pos[2];
        QC = Q->pos[0];
        QN = Q->pos[1];
        QNN = Q->pos[2];
    }

    // 1. Directional activities.
    const Directions dir = kernels::directions(C, N, NN, NNN, A);
    const int tNW = dir.nw, tNE = dir.ne, tW = dir.w, tN = dir.n;
    const int T = tNW + tNE + tN + tW;

    // 2. Weight context.
    const int sL = 2 * (V(C, -2) + V(C, -1));
    const int sM = V(N, 0) + 2 * V(C, -1) + V(N, 1);
    const int sU = 16 * (V(NN, -1) + V(N, 1) + V(NN, 0) + V(NN, 2));
    const int w8 = 8 * tW;
    const int b = (w8 > 2 * tN) + (w8 > 5 * tN) + (w8 > 9 * tN) + (w8 > 17 * tN) + (w8 > 43 * tN);
    const int* m = kRatioThresholds[b];
    const int q1 = (sU > m[0] * sL) + (sU > m[1] * sL) + (sU > m[2] * sL);
    const int ne16 = 16 * tNE;
    const int q2 = (ne16 > m[3] * tNW) + (ne16 > m[4] * tNW) + (ne16 > m[5] * tNW);
    const int q3 = (sM > m[6]) + (sM > m[7]) + (sM > m[8]);
    const int q4 = (T > m[9]) + (T > m[10]) + (T > m[11]) + (T > m[12]);
    const int wctx = 320 * b + 64 * q4 + 16 * q3 + 4 * q2 + q1;

    // 3. Slot.
    int n = ch.slotMap[wctx];
    if (n == 0) {
        n = newSlot(ch, wctx);
    } else {
        lookBack(ch, ch.slots[n], ft, V(C, -1));
    }
    ch.currentSlot = n;
    WeightSlot& S = ch.slots[n];

    // 4. Sub-predictions.
    int p[kTerms];
    p[0] = D(N, 0);
    p[1] = D(N, 1);
    p[2] = D(N, 0) - D(N, -1) + D(C, -1);
    p[3] = D(N, 0) - D(N, -2) + D(C, -2);
    p[4] = D(N, 0) + D(N, -1) - D(NN, -1);
    p[5] = D(NNN, 0) - 3 * (D(NN, 0) - D(N, 0));
    p[6] = D(N, 2) - D(N, 1) + D(C, -1);
    p[7] = D(N, 1) - D(N, -1) + D(C, -2);
    p[8] = 2 * D(C, -1) - D(C, -2);
    p[9] = D(N, 0) - D(N, -3) + D(C, -3);
    p[10] = D(N, 1) + D(NN, 0) - D(NNN, 1);
    p[11] = D(C, -3);
    p[12] = D(N, 0) + D(N, -2) - D(NN, -2);
    p[13] = D(N, -1) - D(N, -3) + D(C, -2);
    p[14] = ((D(N, 0) + D(N, 2)) >> 1) + D(N, 1) - D(NN, 2);
    p[15] = D(NNN, 0);
    const int G = 3 * V(N, 1) + V(NN, 0) - 4 * V(NN, 1) -
                  ((((V(N, 2) - V(N, 0)) - (V(NNN, 2) - V(NNN, 0))) >> 1) - V(NNN, 1));
    if constexpr (kKind == kPlane) {
        p[16] = V(N, 0) + V(N, 3) - V(NN, 3);
        p[17] = V(N, 0) - V(N, -4) + V(C, -4);
        p[18] = G;
        p[19] = V(N, 1) + V(NN, -1) - V(NNN, 0);
        p[20] = V(N, 0) + V(NNN, 1) - V(NNNN, 1);
        p[21] = V(N, 3);
        p[22] = V(C, -1) + V(C, -3) - V(C, -4);
        p[23] = V(NNN, 0) - V(NNN, -1) + V(C, -1);
        p[24] = V(N, 0) - V(N, -5) + V(C, -5);
        p[25] = V(NNNN, 0);
        p[26] = V(C, -1) + V(C, -5) - V(C, -6);
        p[27] = V(N, -6);
    } else if constexpr (kKind == kColour0) {
        p[16] = V(C, -1) + V(C, -3) - V(C, -4);
        p[17] = V(N, 0) - V(N, -5) + V(C, -5);
        p[18] = V(N, 0) - V(N, -4) + V(C, -4);
        p[19] = G;
        p[20] = V(OC, -1) - V(OC, -3) + V(C, -2);
        p[21] = V(ON, 0) - V(ONN, 1) + V(N, 1);
        p[22] = V(ON, 1) - V(ONN, -1) + V(N, -2);
        p[23] = V(OC, -1) + V(OC, -3) - V(C, -2) + 2 * (V(C, -1) - V(OC, -2));
        p[24] = V(QC, -1) - V(QNN, 0) + V(NN, 1);
        p[25] = V(QC, -1) - V(QC, -3) + V(C, -2);
        p[26] = V(QN, 0) - V(QN, -1) + V(C, -1);
        p[27] = V(QN, 1) - V(QNN, 2) + V(N, 1);
    } else if constexpr (kKind == kColour1) {
        p[16] = D(N, 3) + D(C, 0);
        p[17] = V(ON, 1) - V(ON, -1) + V(C, -2);
        p[18] = V(OC, -2) - V(ON, -1) + V(N, 1);
        p[19] = V(ON, -1) - V(ON, -2) + V(C, -1);
        p[20] = V(QN, 1) - V(QNN, 2) + V(N, 1);
        p[21] = V(QC, -1) - V(QC, -3) + V(C, -2);
        p[22] = V(QC, -1) - V(QN, -1) + V(N, 0);
        p[23] = E(OC, -1) + V(C, -2);
        if (ch.hasReference) {
            p[24] = V(N, 0);
            p[25] = V(C, -3);
            p[26] = V(OC, -2) - V(OC, -3) + V(C, -1);
            p[27] = V(C, -1) + V(C, -3) - V(C, -4);
        } else {
            p[24] = V(OC, -1) - V(OC, -3) + V(C, -2);
            p[25] = V(OC, -1) - V(ONN, -1) + V(NN, 0);
            p[26] = V(OC, -1) + V(ONN, -1) - V(NN, 0) + 2 * (V(N, 0) - V(ON, -1));
            p[27] = V(OC, -1) - V(OC, -2) - V(ON, -2) + V(ON, -3) + V(N, -1) - V(N, -2) + V(C, -1);
        }
    } else {
        p[16] = V(C, -1) + V(C, -3) - V(C, -4);
        p[17] = V(OC, -2) - V(OC, -3) + V(C, -1);
        p[18] = V(ON, -1) - V(ONN, 0) + V(N, 1);
        p[19] = V(ON, 1) - V(ON, -1) + V(C, -2);
        p[20] = V(OC, -3) - V(ON, -3) + V(N, 0);
        p[21] = V(OC, -1) - V(ON, -1) + V(N, 0);
        p[22] = V(OC, -1) - V(OC, -3) + V(C, -2);
        p[23] = V(QC, -1) - V(QC, -3) + V(C, -2);
        p[24] = V(QC, -1) - V(QNN, -1) + V(NN, 0);
        p[25] = V(QC, -1) + V(QC, -3) - V(C, -2) + 2 * (V(C, -1) - V(QC, -2));
        p[26] = E(QC, -1) + V(C, -2);
        p[27] = E(OC, -1) + V(NN, 0);
    }
    float pf[kTerms];
    for (int k = 0; k < kTerms; ++k) pf[k] = float(p[k]);
    if constexpr (colour) {
        if (ch.hasReference) {
            const float ref = float(D(C, 0));
            for (int k = 0; k < 16; ++k) pf[k] = pf[k] + ref;
        }
    }

    // 5. Fixed blend.
    const float pFixed = dot28(ft.fixedWeights, pf);
    ch.pFixed = pFixed;
    float* sub = ch.subPredictions;
    for (int g = 0; g < kTerms; g += 4) store4(sub + g, load4(pf + g) - splat4(pFixed));

    // 6. Neighbour blend and slot mix.
    int s = 0;
    {
        int best = 16 * tW;
        if (14 * tN < best) best = 14 * tN, s = 1;
        if (13 * tNE < best) best = 13 * tNE, s = 2;
        if (11 * tNW < best) s = 3;
    }
    const std::int16_t* cur = ch.slotRow(ch.slotRowCurrent) + ch.slotCursor;
    const std::int16_t* prev = ch.slotRow(ch.slotRowCurrent ^ 1) + ch.slotCursor;
    const WeightSlot& sW = ch.slots[cur[-1]];
    const WeightSlot& sWW = ch.slots[cur[-2]];
    const WeightSlot& sNN = ch.slots[cur[0]];
    const WeightSlot& sN = ch.slots[prev[0]];
    const WeightSlot& sNE = ch.slots[prev[1]];
    const WeightSlot& sNEE = ch.slots[prev[2]];
    const float* gs = ft.neighbourBlend[s];
    const Float4 g0 = splat4(gs[0]), g1 = splat4(gs[1]), g2 = splat4(gs[2]), g3 = splat4(gs[3]), g4 = splat4(gs[4]),
                 g5 = splat4(gs[5]);
    float wb[kTerms];
    for (int k = 0; k < kTerms; k += 4)
        store4(wb + k, ((((g0 * load4(sW.weights + k) + g1 * load4(sNE.weights + k)) + g2 * load4(sNEE.weights + k)) +
                         g3 * load4(sWW.weights + k)) +
                        g4 * load4(sN.weights + k)) +
                           g5 * load4(sNN.weights + k));
    const float pNeighbour = dot28(wb, sub) + pFixed;
    ch.pNeighbour = pNeighbour;
    float P;
    if (S.uses == 0) {
        for (int k = 0; k < kTerms; k += 4) store4(S.weights + k, splat4(0.78f) * load4(wb + k));
        for (int k = 0; k < kTerms; k += 4) store4(S.power + k, splat4(0.19f) * load4(sW.power + k));
        S.blendNum = 47.0f;
        S.blendDen = 169.2f;
        S.gain = 1.0f;
        ch.pSlot = pNeighbour;
        P = pNeighbour;
    } else {
        const float pSlot = dot28(S.weights, sub) + pFixed;
        ch.pSlot = pSlot;
        P = pNeighbour + ((pSlot - pNeighbour) * S.blendNum) / S.blendDen;
    }
    ch.blendPrediction = truncatePrediction(P);
    if (!predictionInRange(P)) ch.predictionSaturated = true;

    // 7. Bias cascade.
    int es = AE(N, 0) + AE(C, -1);
    if constexpr (colour) es += (AE(OC, -1) + AE(QC, -1)) >> 1;
    const int Eact = (T + 512 * es) >> 13;
    const int S1 = AE(C, -1) + AE(C, -2) + AE(C, -3) + AE(C, -4) + AE(N, -1) + AE(N, 3) + es;
    const Neighbourhood nb{C, N, NN, NNN, NNNN, OC, ON, ONN, QC, QN, QNN};
    int a = ch.blendPrediction;
    a = biasStage<kKind, 0>(ch, nb, S1, a);
    a = biasStage<kKind, 1>(ch, nb, Eact, a);
    a = biasStage<kKind, 2>(ch, nb, Eact, a);
    a = biasStage<kKind, 3>(ch, nb, Eact, a);
    a = biasStage<kKind, 4>(ch, nb, Eact, a);
    const int a5 = a;

    // 8. Coding contexts.
    int Sact = 8 * M(C, -1) + M(C, -5) + M(C, -4) + M(C, -6) + M(C, -7) + M(C, -8) +
               4 * (M(NN, 0) + M(C, -2) + M(N, -1)) +
               2 * (M(NN, 2) + M(NN, -1) + M(NNN, 0) + M(C, -3) + M(N, 3) + M(N, -2)) + 7 * M(N, 0) + 6 * M(N, 1) +
               3 * (M(NN, 1) + M(N, 2)) + M(N, -4) + M(N, -3) + M(N, 4) + M(N, 5) + M(NN, -3) + M(NN, -2) +
               M(NN, 3) + M(NN, 4) + M(NN, 5) + M(NNN, -2) + M(NNN, -1) + M(NNN, 1) + M(NNN, 2) + M(NNNN, -2) +
               M(NNNN, -1) + M(NNNN, 0) + M(NNNN, 1) + M(NNNN, 2);
    if constexpr (colour)
        Sact += M(ON, -1) + M(QN, -1) + 4 * (M(OC, -1) + M(QC, -1)) + 2 * (M(OC, -2) + M(QC, -2));
    const int act = Sact < 960 ? ch.activityLevel[Sact >> 3] : 15;
    int* d = ch.digit;
    d[0] = (a5 < 272) + (a5 < 1840);
    d[1] = band(ch, wrapSub(a5, V(N, 0)));
    d[2] = band(ch, wrapSub(a5, V(C, -1)));
    if constexpr (kKind == kPlane || kKind == kColour0) {
        d[3] = N[0].sign;
        d[4] = C[-1].sign;
    } else if constexpr (kKind == kColour1) {
        d[3] = band(ch, V(OC, -1) - V(ON, -1));
        d[4] = band(ch, V(OC, -1) - V(OC, -2));
    } else {
        d[3] = band(ch, V(QC, -1) - V(QN, -1));
        d[4] = band(ch, V(QC, -1) - V(QC, -2));
    }
    int F16, F32;
    if constexpr (kKind == kPlane) {
        F16 = M(C, -1) + M(C, -2) + M(C, -3) + M(C, -4) + M(C, -5) == 0;
        F32 = M(C, 0) + M(N, 0) + M(NN, 0) + M(NNN, 0) + M(NNNN, 0) == 0;
    } else {
        if constexpr (kKind == kColour23)
            F16 = !within(ch, V(OC, -1) - V(ON, -1)) && !within(ch, V(OC, -1) - V(OC, -2));
        else
            F16 = M(C, -1) + M(C, -2) + M(OC, -1) + M(OC, -2) + M(OC, -3) + M(QC, -1) + M(QC, -2) + M(QC, -3) == 0;
        if (ch.hasReference)
            F32 = !within(ch, wrapSub(a5, D(N, 0) + D(C, 0))) && !within(ch, wrapSub(a5, D(C, -1) + D(C, 0)));
        else
            F32 = M(N, 0) + M(NN, 0) + M(OC, -1) + M(QC, -1) + M(ON, -1) + M(QN, -1) + M(ONN, -1) + M(QNN, -1) == 0;
    }
    const int P8 = samplePrediction(a5);
    ch.magnitudeContextEven = ch.levelBase[P8 + 4] + act;
    ch.magnitudeContextOdd = ch.levelBase[P8] + act;
    ch.codingContext = act + 16 * F16 + 32 * F32 + kDigitWeight[0] * d[0] + kDigitWeight[1] * d[1] +
                       kDigitWeight[2] * d[2] + kDigitWeight[3] * d[3] + kDigitWeight[4] * d[4];
    return P8;
}

void learnSample(Mode2Channel& ch, float s16, const FloatTables& ft) {
    WeightSlot& S = ch.slots[ch.currentSlot];
    WeightSlot& W = ch.slots[ch.slotRow(ch.slotRowCurrent)[ch.slotCursor - 1]];
    const float* sub = ch.subPredictions;
    const float dN = s16 - ch.pNeighbour;
    const float dS = ch.pSlot - ch.pNeighbour;
    const float cov = ((dN * dS) - S.blendNum) * 0.001f + S.blendNum;
    S.blendDen = (S.blendDen + 0.0001f) + ((dS * dS) - S.blendDen) * 0.001f;
    const float var = S.blendDen;
    const float tenth = 0.1f * var;
    S.blendNum = tenth > cov ? tenth : (cov <= var ? cov : var);
    const float A = (1.0f - S.blendNum / (var + 576.0f)) * 2.0f;
    const float eW = dN * A;
    const float eS = (s16 - ch.pSlot) * 2.6f;
    const float rW = A * 0.013f;
    const float KS = S.gain * 26896.0f;
    const float KW = W.gain * 5041.0f;
    const float* lr = ft.learningRates;
    const Float4 vS = splat4(eS), vW = splat4(eW), vKS = splat4(KS), vKW = splat4(KW), vrW = splat4(rW);
    const Float4 rate = splat4(0.05f);
    // Per term the order is S.power, S.weights, W.power, W.weights; S and W
    // may be the same slot, so each load comes after the store before it.
    for (int g = 0; g < kTerms; g += 4) {
        const Float4 sb = load4(sub + g);
        const Float4 lrg = load4(lr + g);
        const Float4 sp = load4(S.power + g);
        const Float4 nsp = (sb * sb - sp) * rate + sp;
        store4(S.power + g, nsp);
        store4(S.weights + g, load4(S.weights + g) + ((lrg * vS) * sb) / (nsp + vKS));
        const Float4 wp = load4(W.power + g);
        const Float4 nwp = (sb * sb - wp) * vrW + wp;
        store4(W.power + g, nwp);
        store4(W.weights + g, load4(W.weights + g) + ((lrg * vW) * sb) / (nwp + vKW));
    }
    const Float4 e2 = splat4(s16 - (ch.pFixed + dot28(S.weights, sub)));
    const Float4 K2 = splat4(S.gain * 529.0f);
    for (int g = 0; g < kTerms; g += 4)
        store4(S.weights + g,
               load4(S.weights + g) + ((load4(lr + g) * e2) * load4(sub + g)) / (load4(S.power + g) + K2));
    S.uses += 1;
    S.gain = (10.0f - S.gain) * 0.0002f + S.gain;
}

template <class Coder>
int codeTernary(Coder& coder, TernaryModel& mdl, int t) {
    const std::uint32_t f0 = mdl.f[0], f1 = mdl.f[1], f2 = mdl.f[2];
    const std::uint32_t total = f0 + f1 + f2;
    if constexpr (Coder::kDecoding) {
        const std::uint32_t v = coder.target(total);
        t = v < f0 ? 0 : v < f0 + f1 ? 1 : 2;
    }
    const std::uint32_t lo = t == 0 ? 0 : t == 1 ? f0 : f0 + f1;
    coder.update(lo, mdl.f[t], total);
    if (mdl.f[t] > 16384) rescaleTernary(mdl);
    mdl.f[t] = std::uint16_t(mdl.f[t] + mdl.inc);
    return t;
}

// decodeIndex and its mirror: the code n of the sample's residual, through
// the ternary model of `context` and, for a non-zero symbol, a bucket value.
template <class Coder>
int codeIndex(Coder& coder, BucketModelTable& buckets, Mode2Channel& ch, int context, int n) {
    int t = n == 0 ? 0 : (n & 1) ? 1 : 2;
    t = codeTernary(coder, ch.ternaryModels[std::size_t(context)], t);
    if (t == 0) return 0;
    BucketModel& bm = buckets[t == 1 ? ch.magnitudeContextOdd : ch.magnitudeContextEven];
    const int u = codeValue(coder, bm, buckets.params(), (n - 1) >> 1);
    const int code = t + 2 * u;
    if (code > 255) throwReadError("mode-2 residual code beyond the remap table");
    return code;
}

// The sample step of every sample except those of a plane's first row.
template <int kKind, class Coder>
int sampleStep(Coder& coder, BucketModelTable& buckets, Mode2Channel& ch, const Mode2Channel* O,
               const Mode2Channel* Q, const CrossActivity& A, const FloatTables& ft, int sample) {
    const int P = predictSample<kKind>(ch, O, Q, A, ft);
    int n = 0;
    if constexpr (!Coder::kDecoding) n = ch.tables.inverse()[(sample - P) & 255];
    n = codeIndex(coder, buckets, ch, ch.codingContext, n);
    const int s = (P + ch.tables.remap()[n]) & 255;
    const int r = s - P;
    completeRecord(ch, s, r);
    learnSample(ch, float(16 * s), ft);
    ch.slotRow(ch.slotRowCurrent)[ch.slotCursor] = std::int16_t(ch.currentSlot);
    updateBias(ch, 16 * s);
    advanceColumn(ch);
    trainModels(ch, n, r, buckets);
    return s;
}

// The first row of a plane: left prediction with contexts of its own.
template <class Coder>
int firstRowSample(Coder& coder, BucketModelTable& buckets, Mode2Channel& ch, int sample) {
    const int ctx0 = firstRowContext(ch);
    PixelRecord* C = ch.pos[0];
    const int lv = C[-1].value16 >> 4;
    int n = 0;
    if constexpr (!Coder::kDecoding) n = ch.tables.inverse()[(sample - lv) & 255];
    n = codeIndex(coder, buckets, ch, ctx0, n);
    const int s = (ch.tables.remap()[n] + lv) & 255;
    PixelRecord& r = C[0];
    r.value16 = r.diff16 = std::int16_t(16 * s);
    const int err = r.value16 - C[-1].value16;
    r.err = std::int16_t(err);
    r.absErr = std::int16_t(absi(err));
    r.gradNE = r.gradNW = r.gradN = r.absErr;
    r.gradW = std::int16_t(r.absErr >> 1);
    r.mag = 2;
    r.sign = std::uint8_t((err < 0) + (err < 1));
    ch.pos[0] += 1;
    return s;
}

template <class Ctx>
struct SectionScope {
    Ctx& ctx;
    explicit SectionScope(Ctx& c) : ctx(c) {
        ctx.params.channelMode = 2;
        ctx.params.fastFlag = true;
        ctx.openSection();
    }
    void close() { ctx.closeSection(); }
};

void checkChannelMemory(std::uint64_t width, int channels, std::uint64_t cap) {
    const std::uint64_t perChannel = sizeof(WeightSlot) * kSlotCount + sizeof(BiasCell) * kBiasStages * kBiasCells +
                                     sizeof(TernaryModel) * kTernaryModels + 2 * kWeightContexts +
                                     5 * (width + 16) * sizeof(PixelRecord) + 4 * (width + 4);
    checkMemory(perChannel * std::uint64_t(channels), cap, "mode-2 channel state");
}

inline void refuseNarrow(int width, int height, bool colour) {
    if (mode2TooNarrow(width, height, colour))
        throwReadError("mode 2 cannot code this image: it needs at least three columns");
}

// Both loops return false when a prediction left the signed 32-bit range.
template <class Ctx, class Pixels>
bool runPlane(Ctx& ctx, Pixels plane, int width, int height) {
    FlushToZeroScope ftz;
    if constexpr (!Ctx::kDecoding) refuseNarrow(width, height, false);
    checkChannelMemory(std::uint64_t(width), 1, ctx.memoryCap);
    Mode2Channel ch;
    initChannel(ch, width, 0, 0, ctx.params.remapLevel, ctx.cpu);
    const FloatTables ft = FloatTables::forPlane();
    SectionScope<Ctx> section(ctx);
    auto& coder = ctx.coder();
    // A plane without samples codes nothing between the section's markers.
    if (width > 0 && height > 0) {
        for (int x = 0; x < width; ++x) {
            int v = 0;
            if constexpr (!Ctx::kDecoding) v = plane[x];
            const int s = firstRowSample(coder, ctx.buckets, ch, v);
            if constexpr (Ctx::kDecoding) plane[x] = std::uint8_t(s);
        }
        const CrossActivity none;
        for (int y = 1; y < height; ++y) {
            beginRow(ch, y);
            auto row = plane + std::size_t(y) * std::size_t(width);
            for (int x = 0; x < width; ++x) {
                int v = 0;
                if constexpr (!Ctx::kDecoding) v = row[x];
                const int s = sampleStep<kPlane>(coder, ctx.buckets, ch, nullptr, nullptr, none, ft, v);
                if constexpr (Ctx::kDecoding) row[x] = std::uint8_t(s);
            }
        }
    }
    section.close();
    return !ch.predictionSaturated;
}

void fillConstantRow(Mode2Channel& ch) {
    PixelRecord k{};
    k.value16 = 256;
    k.diff16 = 256;
    k.err = -16;
    k.absErr = 512;
    k.gradW = 256;
    k.gradN = 1024;
    k.gradNW = 512;
    k.gradNE = 512;
    k.sign = 1;
    k.mag = 3;
    PixelRecord* cur = ch.rowStart(0) - kLeftMargin;
    std::fill(cur, cur + ch.stride, k);
    for (int r = 1; r <= 3; ++r) std::copy(cur, cur + ch.stride, ch.rowStart(r) - kLeftMargin);
}

inline void accumulate(CrossActivity& A, const Mode2Channel& ch) {
    const PixelRecord& R = ch.pos[0][-1];
    A.nw += 32 * R.gradNW;
    A.ne += 32 * R.gradNE;
    A.w += 32 * R.gradW;
    A.n += 32 * R.gradN;
}

template <class Ctx, class Pixels>
bool runColour(Ctx& ctx, Pixels pixels, int width, int height) {
    FlushToZeroScope ftz;
    if constexpr (!Ctx::kDecoding) refuseNarrow(width, height, true);
    const DecodeParams& prm = ctx.params;
    const int count = prm.channelCount;
    if (count != 3 && count != 4) throwReadError("mode-2 colour form needs three or four channels");
    const ChannelPlan& plan = prm.plan;
    for (int k = 0; k < count; ++k)
        if (plan.order[k] >= count) throwReadError("mode-2 colour plan names a channel beyond the image");
    if (count == 4 && plan.order[3] != 3) throwReadError("mode-2 colour plan with four channels must end in channel 3");
    checkChannelMemory(std::uint64_t(width), count, ctx.memoryCap);

    const FloatTables ft = FloatTables::forColour();
    std::vector<Mode2Channel> ch(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        initChannel(ch[std::size_t(k)], width, k, plan.entry[plan.order[k]].transform ? 1 : 0, prm.remapLevel, ctx.cpu);
    const PlanEntry& e1 = plan.entry[plan.order[1]];
    const PlanEntry& e2 = plan.entry[plan.order[2]];
    const PlanEntry& e3 = plan.entry[plan.order[count == 4 ? 3 : 2]];
    const bool f1 = e1.transform, f2 = e2.transform, f3 = count == 4 && e3.transform;
    const int o0 = plan.order[0], o1 = plan.order[1], o2 = plan.order[2];

    SectionScope<Ctx> section(ctx);
    auto& coder = ctx.coder();
    Mode2Channel &c0 = ch[0], &c1 = ch[1], &c2 = ch[2];
    Mode2Channel* c3 = count == 4 ? &ch[3] : nullptr;
    if (width > 0 && height > 0) {
        for (int y = 0; y < height; ++y) {
            for (auto& c : ch) {
                if (y == 0) fillConstantRow(c);
                beginRow(c, y);
            }
            CrossActivity A;
            auto row = pixels + std::size_t(y) * std::size_t(width) * std::size_t(count);
            for (int x = 0; x < width; ++x) {
                auto px = row + std::size_t(x) * std::size_t(count);
                A.nw >>= 3;
                A.ne >>= 3;
                A.w >>= 3;
                A.n >>= 3;
                auto in = [&](int b) -> int {
                    if constexpr (Ctx::kDecoding) {
                        (void)b;
                        return 0;
                    } else {
                        return px[b];
                    }
                };
                auto out = [&](int b, int s) {
                    if constexpr (Ctx::kDecoding) px[b] = std::uint8_t(s);
                    else (void)b, (void)s;
                };
                const int s0 = sampleStep<kColour0>(coder, ctx.buckets, c0, &c2, &c1, A, ft, in(o0));
                out(o0, s0);
                accumulate(A, c0);
                c1.pos[0][0].diff16 = std::int16_t(f1 ? 16 * s0 : 0);
                const int s1 = sampleStep<kColour1>(coder, ctx.buckets, c1, &c0, &c2, A, ft, in(o1));
                out(o1, s1);
                accumulate(A, c1);
                c2.pos[0][0].diff16 = std::int16_t(f2 ? (s0 * e2.c1 + s1 * e2.c2) >> 3 : 0);
                const int s2 = sampleStep<kColour23>(coder, ctx.buckets, c2, &c0, &c1, A, ft, in(o2));
                out(o2, s2);
                accumulate(A, c2);
                if (c3) {
                    // Bytes 0..2 of the pixel, whatever the order: all three are decoded by now.
                    int b0, b1, b2;
                    if constexpr (Ctx::kDecoding) b0 = px[0], b1 = px[1], b2 = px[2];
                    else {
                        int got[3];
                        got[o0] = s0, got[o1] = s1, got[o2] = s2;
                        b0 = got[0], b1 = got[1], b2 = got[2];
                    }
                    c3->pos[0][0].diff16 = std::int16_t(f3 ? (b0 * e3.c1 + b1 * e3.c2 + b2 * e3.c3) >> 3 : 0);
                    const int s3 = sampleStep<kColour23>(coder, ctx.buckets, *c3, &c2, &c0, A, ft, in(3));
                    out(3, s3);
                    accumulate(A, *c3);
                }
            }
        }
    }
    section.close();
    for (const auto& c : ch)
        if (c.predictionSaturated) return false;
    return true;
}

}  // namespace

FloatTables FloatTables::forPlane() {
    FloatTables t;
    std::memcpy(t.fixedWeights, kFixedWeights, sizeof t.fixedWeights);
    std::memcpy(t.learningRates, kLearningRates, sizeof t.learningRates);
    std::memcpy(t.neighbourBlend, kNeighbourBlend, sizeof t.neighbourBlend);
    return t;
}

FloatTables FloatTables::forColour() {
    FloatTables t = forPlane();
    for (int k = 0; k < 12; ++k) t.fixedWeights[k] = t.fixedWeights[k] + t.fixedWeights[k + 16];
    for (int k = 16; k < kTerms; ++k) {
        t.fixedWeights[k] = 0.0f;
        t.learningRates[k] = 0.0024f;
    }
    return t;
}

void initChannel(Mode2Channel& ch, int width, int order, int hasReference, int remapLevel, const CpuFeatures& cpu) {
    ch.width = width;
    ch.lastColumn = std::max(width + 4, 7);
    ch.stride = kLeftMargin + ch.lastColumn + 1;
    WeightSlot zero{};
    ch.slots.assign(kSlotCount, zero);
    ch.slots[0].gain = 1.0f;
    ch.slotMap.assign(kWeightContexts, 0);
    // 16 spare cells to start the tables on a cache line: the 16 activity and
    // prediction classes of a context then share one line.
    ch.biasStore.assign(std::size_t(kBiasStages) * kBiasCells + 16, BiasCell{5, 2, 0});
    {
        const auto at = reinterpret_cast<std::uintptr_t>(ch.biasStore.data());
        ch.biasTables = ch.biasStore.data() + ((64 - at % 64) % 64) / sizeof(BiasCell);
    }
    ch.ternaryModels.assign(kTernaryModels, TernaryModel{4096, {2048, 2816, 2816}});
    std::fill(std::begin(ch.subPredictions), std::end(ch.subPredictions), 0.0f);
    ch.pFixed = ch.pSlot = ch.pNeighbour = 0.0f;
    ch.currentSlot = 0;
    ch.slotRowStore.assign(2 * std::size_t(width + 4), 0);
    ch.slotRowCurrent = 0;
    ch.slotCursor = width + 2;
    for (int s = 0; s < kBiasStages; ++s) ch.biasContext[s] = ch.stagePrediction[s] = ch.stageCorrection[s] = 0;
    ch.blendPrediction = 0;
    ch.predictionSaturated = false;
    ch.codingContext = 15;
    ch.magnitudeContextEven = ch.magnitudeContextOdd = 0;
    ch.slotsUsed = 0;
    ch.nearLo = -16 * remapLevel - 7;
    ch.nearHi = 16 * remapLevel + 8;
    ch.deadZone = 4 * remapLevel + 1;
    ch.order = order;
    ch.hasReference = hasReference;
    ch.spread = spreadKernel(cpu);
    for (int j = 0; j < 5; ++j) ch.digit[j] = 0;
    for (int k = 0; k < 260; ++k) {
        int lev = 0;
        for (int t : kLevelThresholds) lev += t < k;
        ch.levelBase[k] = order * 256 + 16 * lev;
    }
    for (int i = 0; i < 120; ++i) {
        int lev = 0;
        for (int t : kActivityThresholds) lev += t < i;
        ch.activityLevel[i] = std::uint8_t(lev);
    }
    ch.tables = buildResidualCodeTables(2, remapLevel);
    ch.rowStore.assign(5 * std::size_t(ch.stride), PixelRecord{});
    for (int r = 0; r < 5; ++r) {
        ch.role[r] = r;
        ch.pos[r] = ch.rowStart(r);
    }
}

void beginRow(Mode2Channel& ch, int y) {
    const int w = ch.width;
    // 1. Slot rows.
    {
        std::int16_t* cur = ch.slotRow(ch.slotRowCurrent);
        cur[w + 2] = cur[w + 3] = cur[w + 1];
        ch.slotRowCurrent ^= 1;
        std::int16_t* now = ch.slotRow(ch.slotRowCurrent);
        const std::int16_t* prev = ch.slotRow(ch.slotRowCurrent ^ 1);
        now[0] = now[1] = prev[2];
        ch.slotCursor = 2;
    }
    // 2. Predictions.
    std::fill(std::begin(ch.subPredictions), std::end(ch.subPredictions), 0.0f);
    ch.pFixed = ch.pSlot = ch.pNeighbour = 0.0f;
    PixelRecord* cur = ch.rowStart(0);
    // 3. The row after the first: row 0 gets replicated margins and fills the rows above.
    //    Columns past width + 4 exist only in rows narrower than three columns; they
    //    take the same replication.
    if (y == 1) {
        for (int c = w; c <= ch.lastColumn; ++c) cur[c] = cur[w - 1];
        for (int k = 1; k <= kLeftMargin; ++k) cur[-k] = cur[k - 1];
        for (int r = 1; r <= 3; ++r) std::copy(cur - kLeftMargin, cur - kLeftMargin + ch.stride, ch.rowStart(r) - kLeftMargin);
    }
    // 4. Mirrored right margin of the row just finished.
    for (int k = 0; k <= 4; ++k) cur[w + k] = cur[w - 1 - k];
    // 5. Roll the roles.
    const int oldNNNN = ch.role[4];
    for (int r = 4; r >= 1; --r) ch.role[r] = ch.role[r - 1];
    ch.role[0] = oldNNNN;
    for (int r = 0; r < 5; ++r) ch.pos[r] = ch.rowStart(r);
    // 6. Left margin of the new row from the row above.
    PixelRecord* now = ch.pos[0];
    const PixelRecord* above = ch.pos[1];
    for (int k = 1; k <= kLeftMargin; ++k) now[-k] = above[k - 1];
    // 7. No reference yet at column 0.
    now[0].diff16 = 0;
}

void advanceColumn(Mode2Channel& ch) {
    for (auto& p : ch.pos) ++p;
    ++ch.slotCursor;
}

void completeRecord(Mode2Channel& ch, int s, int r) {
    PixelRecord* C = ch.pos[0];
    const PixelRecord* N = ch.pos[1];
    const int s16 = 16 * s;
    PixelRecord& R = C[0];
    R.value16 = std::int16_t(s16);
    R.diff16 = std::int16_t(s16 - R.diff16);
    C[1].diff16 = 0;
    const int act = ch.codingContext & 15;
    const int z = (act > 4) + (act > 6) + 2 * (act > 9);
    R.sign = std::uint8_t((r < -z) + (r <= z));
    R.mag = std::uint8_t(absi(r) & 255);
    R.gradW = std::int16_t(absi(s16 - C[-1].value16));
    R.gradN = std::int16_t(absi(s16 - N[0].value16));
    R.gradNW = std::int16_t(absi(s16 - N[-1].value16));
    R.gradNE = std::int16_t(absi(s16 - N[1].value16));
    R.err = std::int16_t(wrapSub(s16, ch.blendPrediction));
    R.absErr = std::int16_t(absi(R.err));
}

void updateBias(Mode2Channel& ch, int value16) {
    const int dz = ch.deadZone;
    for (int st = 0; st < kBiasStages; ++st) {
        BiasCell* B = ch.biasTables + std::size_t(st) * kBiasCells;
        const int h = ch.biasContext[st];
        const int m = wrapSub(value16, ch.stagePrediction[st]);
        const int pre = wrapAdd(m, ch.stageCorrection[st]);
        BiasCell& cell = B[h];
        cell.value = std::int16_t(wrapAdd(cell.value, m));
        if (cell.count == 0) continue;
        cell.value = std::int16_t(cell.value + 4 * sgnDead(m, dz));
        // A small error; the magnitude of INT32_MIN is INT32_MIN, which is.
        if (wrapAbs(m) < 38) {
            if (cell.count == 1) {
                if (cell.shift < 8) {
                    cell.shift = std::uint8_t(cell.shift + 1);
                    cell.value = std::int16_t(2 * cell.value);
                    cell.count = kShiftCounts[cell.shift];
                } else {
                    cell.count = 0;
                }
            } else {
                cell.count = std::uint8_t(cell.count - 1);
            }
        }
        ch.spread(B, h, pre, dz);
    }
}

void rescaleTernary(TernaryModel& m) {
    for (auto& f : m.f) f = std::uint16_t(f - (f >> 1));
    if (m.inc > 256) m.inc = std::uint16_t(m.inc >> 1);
    else if (m.inc > 32) m.inc = std::uint16_t(m.inc - 32);
    else if (m.inc > 16) m.inc = std::uint16_t(m.inc - 2);
}

void trainModels(Mode2Channel& ch, int n, int r, BucketModelTable& buckets) {
    TernaryModel* Mt = ch.ternaryModels.data();
    const int c = ch.codingContext;
    const int act = c & 15;
    const int t = n == 0 ? 0 : (n & 1) ? 1 : 2;
    const int u = (n - 1) >> 1;
    const int b = (n & 1) ? ch.magnitudeContextOdd : ch.magnitudeContextEven;
    const BucketParams& bp = buckets.params();
    auto bump = [Mt](int idx, int k, int num, int sh) {
        TernaryModel& X = Mt[idx];
        if (int(X.f[0]) + X.f[1] + X.f[2] > 29696) rescaleTernary(X);
        X.f[k] = std::uint16_t(X.f[k] + ((int(X.inc) * num) >> sh));
    };
    if (Mt[c].inc <= 16) return;
    if (act < 15) {
        bump(c + 1, t, 10, 4);
        if (n != 0) trainValue(buckets[b + 1], u, bp);
    }
    if (act > 0) {
        bump(c - 1, t, 13, 4);
        if (n != 0) trainValue(buckets[b - 1], u, bp);
    }
    if (Mt[c].inc <= 26) return;
    const int wq = ch.tables.quantized()[(-r) & 255];
    const int tm = wq == 0 ? 0 : (wq & 1) ? 1 : 2;
    const int* d = ch.digit;
    int X = (c & 63) + 64;
    for (int j = 1; j < 5; ++j) X += kDigitWeight[j] * (2 - d[j]);
    if (act < 15) bump(X + 1, tm, 1, 2);
    if (act > 0) bump(X - 1, tm, 1, 2);
    if (n != 0) {
        const int level = (b >> 4) & 15;
        if (level < 15) trainValue(buckets[b + 16], u, bp);
        if (level > 0) trainValue(buckets[b - 16], u, bp);
    }
    bump(X, tm, 6, 4);
    if (ch.order != 0 && Mt[c].inc <= 256) return;
    for (int j = 0; j < 5; ++j) {
        const int Dw = kDigitWeight[j];  // contribution k is k * Dw
        const int dj = d[j];
        if (dj == 1) {
            bump(X - Dw, tm, 1, 2);
            const int B = c - Dw;
            bump(B, t, 3, 4);
            if (act < 15) {
                bump(B + 1, t, 1, 2);
                bump(c + Dw + 1, t, 1, 3);
                if (act < 3) continue;
            }
            bump(B - 1, t, 6, 4);
        } else {
            bump(X + Dw - (2 - dj) * Dw, tm, 7, 4);
            const int B = c - dj * Dw + Dw;
            bump(B, t, 7, 4);
            if (act < 15) {
                bump(B + 1, t, 5, 4);
                if (act == 0) continue;
            }
            bump(B - 1, t, 6, 4);
        }
    }
}

int firstRowContext(Mode2Channel& ch) {
    const PixelRecord* C = ch.pos[0];
    const int lv = C[-1].value16 >> 4;
    const int v1 = C[-1].value16, v2 = C[-2].value16;
    ch.magnitudeContextEven = ch.levelBase[lv + 4] + 15;
    ch.magnitudeContextOdd = ch.levelBase[lv] + 15;
    return kFirstRowContext + kDigitWeight[0] * ((lv < 17) + (lv < 115)) + kDigitWeight[1] * C[-1].sign +
           kDigitWeight[2] * C[-2].sign + kDigitWeight[3] * ((v1 < v2) + (v1 <= v2)) + ch.codingContext;
}

int newSlot(Mode2Channel& ch, int weightContext) {
    if (ch.slotsUsed >= kSlotCount - 1) throwReadError("mode-2 channel needs more than 1023 weight slots");
    const int n = ++ch.slotsUsed;
    ch.slotMap[std::size_t(weightContext)] = std::int16_t(n);
    return n;
}

int truncatePrediction(float p) {
    if (predictionInRange(p)) return int(p);
    if (p != p) return 0;
    return p < 0 ? INT32_MIN : INT32_MAX;
}

}  // namespace mode2

void decodeMode2Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height) {
    mode2::runPlane(ctx, plane, width, height);
}
bool encodeMode2Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height) {
    return mode2::runPlane(ctx, plane, width, height);
}
void decodeMode2Colour(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height) {
    mode2::runColour(ctx, pixels, width, height);
}
bool encodeMode2Colour(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height) {
    return mode2::runColour(ctx, pixels, width, height);
}

}  // namespace tqv
