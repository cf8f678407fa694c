// The per-sample model of the mode-2 method (mode2_model.h): the prediction
// of a sample from the records around it, in the steps predictSample names,
// and the float learning after it. Every step is inlined into predictSample,
// which is instantiated once per kind of sample step.
#include "methods/mode2/mode2_model.h"

#include <cstddef>
#include <cstdint>

#include "methods/mode2/mode2_kernels.h"
#include "methods/mode2/mode2_tables.h"

namespace tqv::mode2 {
namespace {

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
    const Real* sub = ch.subPredictions;
    const Real4 e = splat4((float(left16) - (dot28(S.weights, sub) + ch.pFixed)) * 2.1f);
    const Real4 k = splat4(S.gain * 7744.0f);
    const Real4 rate = splat4(0.023f);
    for (int g = 0; g < kTerms; g += 4) {
        const Real4 sp = load4(sub + g);
        const Real4 power = load4(S.power + g);
        const Real4 np = power + (sp * sp - power) * rate;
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

// The records of the sample's own rows and, in a colour image, of O and Q.
template <int kKind>
[[gnu::always_inline]] inline Neighbourhood neighbourhoodOf(const Mode2Channel& ch, const Mode2Channel* O, const Mode2Channel* Q) {
    Neighbourhood nb{ch.pos[0], ch.pos[1], ch.pos[2], ch.pos[3], ch.pos[4], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if constexpr (kKind != kPlane) {
        nb.OC = O->pos[0];
        nb.ON = O->pos[1];
        nb.ONN = O->pos[2];
        nb.QC = Q->pos[0];
        nb.QN = Q->pos[1];
        nb.QNN = Q->pos[2];
    }
    return nb;
}

// The weight context (0..1919): the ratio class of the west and north
// activities, and the classes of sums of nearby samples and activities.
[[gnu::always_inline]] inline int weightContext(const Neighbourhood& nb, const Directions& dir) {
    const PixelRecord *C = nb.C, *N = nb.N, *NN = nb.NN;
    const int tNW = dir.nw, tNE = dir.ne, tW = dir.w, tN = dir.n;
    const int T = tNW + tNE + tN + tW;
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
    return 320 * b + 64 * q4 + 16 * q3 + 4 * q2 + q1;
}

// The weight slot of the context: a new one for a context seen first, else
// its slot after the look-back training on the channel's previous sample.
[[gnu::always_inline]] inline WeightSlot& slotOf(Mode2Channel& ch, int wctx, const FloatTables& ft, int left16) {
    int n = ch.slotMap[wctx];
    if (n == 0) {
        n = newSlot(ch, wctx);
    } else {
        lookBack(ch, ch.slots[n], ft, left16);
    }
    ch.currentSlot = n;
    return ch.slots[n];
}

// The 28 sub-predictions (in 16ths of a sample) as floats, the reference
// added to the first 16 in a colour channel that has one.
template <int kKind>
[[gnu::always_inline]] inline void subPredictions(const Mode2Channel& ch, const Neighbourhood& nb, Real* pf) {
    constexpr bool colour = kKind != kPlane;
    const PixelRecord *C = nb.C, *N = nb.N, *NN = nb.NN, *NNN = nb.NNN, *NNNN = nb.NNNN;
    const PixelRecord *OC = nb.OC, *ON = nb.ON, *ONN = nb.ONN, *QC = nb.QC, *QN = nb.QN, *QNN = nb.QNN;
    (void)NNNN, (void)OC, (void)ON, (void)ONN, (void)QC, (void)QN, (void)QNN;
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
    for (int k = 0; k < kTerms; ++k) pf[k] = float(p[k]);
    if constexpr (colour) {
        if (ch.hasReference) {
            const Real ref = float(D(C, 0));
            for (int k = 0; k < 16; ++k) pf[k] = pf[k] + ref;
        }
    }
}

// The fixed blend of the sub-predictions, which are then kept relative to it.
[[gnu::always_inline]] inline Real fixedBlend(Mode2Channel& ch, const FloatTables& ft, const Real* pf) {
    const Real pFixed = dot28(ft.fixedWeights, pf);
    ch.pFixed = pFixed;
    Real* sub = ch.subPredictions;
    for (int g = 0; g < kTerms; g += 4) store4(sub + g, load4(pf + g) - splat4(pFixed));
    return pFixed;
}

// The float prediction: the blend of the weights of six neighbouring slots,
// with the gains of the quietest direction, mixed with the sample's own slot
// (a slot used for the first time starts from the blend).
[[gnu::always_inline]] inline Real blendSlots(Mode2Channel& ch, WeightSlot& S, const Directions& dir, const FloatTables& ft, Real pFixed) {
    const int tNW = dir.nw, tNE = dir.ne, tW = dir.w, tN = dir.n;
    const Real* sub = ch.subPredictions;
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
    const Real* gs = ft.neighbourBlend[s];
    const Real4 g0 = splat4(gs[0]), g1 = splat4(gs[1]), g2 = splat4(gs[2]), g3 = splat4(gs[3]), g4 = splat4(gs[4]),
                 g5 = splat4(gs[5]);
    Real wb[kTerms];
    for (int k = 0; k < kTerms; k += 4)
        store4(wb + k, ((((g0 * load4(sW.weights + k) + g1 * load4(sNE.weights + k)) + g2 * load4(sNEE.weights + k)) +
                         g3 * load4(sWW.weights + k)) +
                        g4 * load4(sN.weights + k)) +
                           g5 * load4(sNN.weights + k));
    const Real pNeighbour = dot28(wb, sub) + pFixed;
    ch.pNeighbour = pNeighbour;
    Real P;
    if (S.uses == 0) {
        for (int k = 0; k < kTerms; k += 4) store4(S.weights + k, splat4(0.78f) * load4(wb + k));
        for (int k = 0; k < kTerms; k += 4) store4(S.power + k, splat4(0.19f) * load4(sW.power + k));
        S.blendNum = 47.0f;
        S.blendDen = 169.2f;
        S.gain = 1.0f;
        ch.pSlot = pNeighbour;
        P = pNeighbour;
    } else {
        const Real pSlot = dot28(S.weights, sub) + pFixed;
        ch.pSlot = pSlot;
        P = pNeighbour + ((pSlot - pNeighbour) * S.blendNum) / S.blendDen;
    }
    return P;
}

// The bias cascade: five stages of integer corrections of blendPrediction,
// each from a context of its own. Returns the result a5. It differs only
// between a plane and a colour channel.
template <int kKind>
[[gnu::always_inline]] inline int biasCascade(Mode2Channel& ch, const Neighbourhood& nb, int T) {
    constexpr bool colour = kKind != kPlane;
    const PixelRecord *C = nb.C, *N = nb.N, *OC = nb.OC, *QC = nb.QC;
    (void)OC, (void)QC;
    int es = AE(N, 0) + AE(C, -1);
    if constexpr (colour) es += (AE(OC, -1) + AE(QC, -1)) >> 1;
    const int Eact = (T + 512 * es) >> 13;
    const int S1 = AE(C, -1) + AE(C, -2) + AE(C, -3) + AE(C, -4) + AE(N, -1) + AE(N, 3) + es;
    int a = ch.blendPrediction;
    a = biasStage<kKind, 0>(ch, nb, S1, a);
    a = biasStage<kKind, 1>(ch, nb, Eact, a);
    a = biasStage<kKind, 2>(ch, nb, Eact, a);
    a = biasStage<kKind, 3>(ch, nb, Eact, a);
    a = biasStage<kKind, 4>(ch, nb, Eact, a);
    return a;
}

// The coding contexts of the residual (ternary and magnitude models) from
// the activity around the sample and a5; returns the sample prediction.
template <int kKind>
[[gnu::always_inline]] inline int codingContexts(Mode2Channel& ch, const Neighbourhood& nb, int a5) {
    constexpr bool colour = kKind != kPlane;
    const PixelRecord *C = nb.C, *N = nb.N, *NN = nb.NN, *NNN = nb.NNN, *NNNN = nb.NNNN;
    const PixelRecord *OC = nb.OC, *ON = nb.ON, *ONN = nb.ONN, *QC = nb.QC, *QN = nb.QN, *QNN = nb.QNN;
    (void)OC, (void)ON, (void)ONN, (void)QC, (void)QN, (void)QNN;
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

// The float prediction from the sub-predictions pf, into blendPrediction:
// the same for every kind of sample step.
[[gnu::always_inline]] inline void floatPrediction(Mode2Channel& ch, const Neighbourhood& nb, const Directions& dir,
                                                   const FloatTables& ft, const Real* pf) {
    WeightSlot& S = slotOf(ch, weightContext(nb, dir), ft, V(nb.C, -1));
    const Real pFixed = fixedBlend(ch, ft, pf);
    const Real P = blendSlots(ch, S, dir, ft, pFixed);
    ch.blendPrediction = truncatePrediction(valueOf(P));
    if (!predictionInRange(valueOf(P))) ch.predictionSaturated = true;
}

// One out-of-line copy of each for the three colour kinds: a colour pixel
// runs them in turn, and with a copy of every step in each kind their code
// would not stay in the instruction cache. A plane has a single kind and
// keeps them inlined.
[[gnu::noinline]] void colourFloatPrediction(Mode2Channel& ch, const Neighbourhood& nb, const Directions& dir,
                                             const FloatTables& ft, const Real* pf) {
    floatPrediction(ch, nb, dir, ft, pf);
}
[[gnu::noinline]] int colourBiasCascade(Mode2Channel& ch, const Neighbourhood& nb, int T) {
    return biasCascade<kColour0>(ch, nb, T);
}

}  // namespace

template <int kKind>
int predictSample(Mode2Channel& ch, const Mode2Channel* O, const Mode2Channel* Q, const CrossActivity& A,
                  const FloatTables& ft) {
    const Neighbourhood nb = neighbourhoodOf<kKind>(ch, O, Q);
    const Directions dir = kernels::directions(nb.C, nb.N, nb.NN, nb.NNN, A);
    // The sub-predictions read only the records; the look-back training in
    // floatPrediction still sees the previous sample's.
    Real pf[kTerms];
    subPredictions<kKind>(ch, nb, pf);
    const int T = dir.nw + dir.ne + dir.n + dir.w;
    int a5;
    if constexpr (kKind == kPlane) {
        floatPrediction(ch, nb, dir, ft, pf);
        a5 = biasCascade<kPlane>(ch, nb, T);
    } else {
        colourFloatPrediction(ch, nb, dir, ft, pf);
        a5 = colourBiasCascade(ch, nb, T);
    }
    return codingContexts<kKind>(ch, nb, a5);
}

template int predictSample<kPlane>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*, const CrossActivity&,
                                   const FloatTables&);
template int predictSample<kColour0>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*, const CrossActivity&,
                                     const FloatTables&);
template int predictSample<kColour1>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*, const CrossActivity&,
                                     const FloatTables&);
template int predictSample<kColour23>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*, const CrossActivity&,
                                      const FloatTables&);

void learnSample(Mode2Channel& ch, Real s16, const FloatTables& ft) {
    WeightSlot& S = ch.slots[ch.currentSlot];
    WeightSlot& W = ch.slots[ch.slotRow(ch.slotRowCurrent)[ch.slotCursor - 1]];
    const Real* sub = ch.subPredictions;
    const Real dN = s16 - ch.pNeighbour;
    const Real dS = ch.pSlot - ch.pNeighbour;
    const Real cov = ((dN * dS) - S.blendNum) * 0.001f + S.blendNum;
    S.blendDen = (S.blendDen + 0.0001f) + ((dS * dS) - S.blendDen) * 0.001f;
    const Real var = S.blendDen;
    const Real tenth = 0.1f * var;
    S.blendNum = tenth > cov ? tenth : (cov <= var ? cov : var);
    const Real A = (1.0f - S.blendNum / (var + 576.0f)) * 2.0f;
    const Real eW = dN * A;
    const Real eS = (s16 - ch.pSlot) * 2.6f;
    const Real rW = A * 0.013f;
    const Real KS = S.gain * 26896.0f;
    const Real KW = W.gain * 5041.0f;
    const Real* lr = ft.learningRates;
    const Real4 vS = splat4(eS), vW = splat4(eW), vKS = splat4(KS), vKW = splat4(KW), vrW = splat4(rW);
    const Real4 rate = splat4(0.05f);
    // Per term the order is S.power, S.weights, W.power, W.weights; S and W
    // may be the same slot, so each load comes after the store before it.
    for (int g = 0; g < kTerms; g += 4) {
        const Real4 sb = load4(sub + g);
        const Real4 lrg = load4(lr + g);
        const Real4 sp = load4(S.power + g);
        const Real4 nsp = (sb * sb - sp) * rate + sp;
        store4(S.power + g, nsp);
        store4(S.weights + g, load4(S.weights + g) + ((lrg * vS) * sb) / (nsp + vKS));
        const Real4 wp = load4(W.power + g);
        const Real4 nwp = (sb * sb - wp) * vrW + wp;
        store4(W.power + g, nwp);
        store4(W.weights + g, load4(W.weights + g) + ((lrg * vW) * sb) / (nwp + vKW));
    }
    const Real4 e2 = splat4(s16 - (ch.pFixed + dot28(S.weights, sub)));
    const Real4 K2 = splat4(S.gain * 529.0f);
    for (int g = 0; g < kTerms; g += 4)
        store4(S.weights + g,
               load4(S.weights + g) + ((load4(lr + g) * e2) * load4(sub + g)) / (load4(S.power + g) + K2));
    S.uses += 1;
    S.gain = (10.0f - S.gain) * 0.0002f + S.gain;
}

}  // namespace tqv::mode2
