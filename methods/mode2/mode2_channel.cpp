// The state of a mode-2 channel through a decode (mode2_channel.h): its
// set-up, the roll of the row buffers and slot rows at each row, the record
// of a coded sample, the training of the bias cells (spreading through the
// kernel chosen at set-up) and of the coding models of similar contexts, and
// the float prediction's truncation.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "methods/mode2/mode2_channel.h"
#include "methods/mode2/mode2_kernels.h"
#include "methods/mode2/mode2_tables.h"

namespace tqv::mode2 {

// Every field is assigned here, so a used channel can be set up again. The width and stride come
// first because rowStart and slotRow compute their addresses from them.
void initChannel(Mode2Channel& ch, int width, int order, int hasReference, int remapLevel, const CpuFeatures& cpu) {
    ch.width = width;
    ch.lastColumn = std::max(width + 4, 7);
    ch.stride = kLeftMargin + ch.lastColumn + 1;
    WeightSlot zero{};
    ch.slots.assign(kSlotCount, zero);
    ch.slots[0].gain = 1.0f;
    // Entry 0 can stand for a context without a slot of its own, since newSlot hands out numbers
    // from 1 up.
    ch.slotMap.assign(kWeightContexts, 0);
    // 16 spare cells to start the tables on a cache line: the 16 activity and
    // prediction classes of a context then share one line.
    ch.biasStore.assign(std::size_t(kBiasStages) * kBiasCells + 16, BiasCell{5, 2, 0});
    {
        const auto at = reinterpret_cast<std::uintptr_t>(ch.biasStore.data());
        // Skips to the next multiple of 64: an address 16 past a line skips 48 bytes, or 12 cells.
        // The outer modulo makes an aligned address skip nothing, and the pointer stays good only
        // while biasStore is not resized.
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
        // The level is the number of thresholds below k and sits in bits 4-7, with the channel's
        // order above it. The 260 entries let firstRowContext look up a sample of 255 plus 4.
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
        // The row just finished repeats its last column (entry w + 1) into the two entries after
        // it. This must happen before the switch below makes it the previous row.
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
    // The roles have not rolled yet, so role 0 is still the row just finished.
    PixelRecord* cur = ch.rowStart(0);
    // 3. The row after the first: row 0 gets replicated margins and fills the rows above.
    //    Columns past width + 4 exist only in rows narrower than three columns; they
    //    take the same replication.
    if (y == 1) {
        for (int c = w; c <= ch.lastColumn; ++c) cur[c] = cur[w - 1];
        // Reads columns 0..7, so in a narrow row the replication above has to come first.
        for (int k = 1; k <= kLeftMargin; ++k) cur[-k] = cur[k - 1];
        // Role 4 needs no copy, as its buffer becomes the new row. The copies are made before step
        // 4, so they keep the replicated right margin while row 0 itself gets the mirrored one.
        for (int r = 1; r <= 3; ++r) std::copy(cur - kLeftMargin, cur - kLeftMargin + ch.stride, ch.rowStart(r) - kLeftMargin);
    }
    // 4. Mirrored right margin of the row just finished.
    for (int k = 0; k <= 4; ++k) cur[w + k] = cur[w - 1 - k];
    // 5. Roll the roles.
    const int oldNNNN = ch.role[4];
    // Goes from the oldest role down so that each index is read before it is overwritten. No
    // records move, and the recycled buffer keeps its old contents until they are written over.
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

// Fills the current record once the sample s and its residual r are known. It must run before
// advanceColumn, and once per sample, because diff16 goes in as the reference and comes out as the
// difference.
void completeRecord(Mode2Channel& ch, int s, int r) {
    PixelRecord* C = ch.pos[0];
    const PixelRecord* N = ch.pos[1];
    const int s16 = 16 * s;
    PixelRecord& R = C[0];
    R.value16 = std::int16_t(s16);
    R.diff16 = std::int16_t(s16 - R.diff16);
    // Clears what the recycled buffer left in the next column. At the last column this lands in
    // the right margin, which beginRow rewrites.
    C[1].diff16 = 0;
    const int act = ch.codingContext & 15;
    // The near-zero band widens with activity: z is 0 up to 4, 1 for 5 and 6, 2 for 7 to 9, and 4
    // from 10. With activity 10, a residual of -4 gives class 1 and -5 gives class 2.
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

// Each stage's cell learns from the error left by its own prediction. A cell whose count has
// reached 0 is settled: it still adds the error but takes no dead-zone nudge and spreads nothing.
void updateBias(Mode2Channel& ch, int value16) {
    const int dz = ch.deadZone;
    // The stages' tables are apart and no spreading reaches the cell used,
    // so the spreading can wait until every used cell is updated.
    SpreadJob young[kBiasStages];
    int n = 0;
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
                    // The value doubles with the shift, so the correction holds while later errors
                    // weigh half as much: 96 at shift 5 and 192 at shift 6 both give 3.
                    cell.value = std::int16_t(2 * cell.value);
                    cell.count = kShiftCounts[cell.shift];
                } else {
                    cell.count = 0;
                }
            } else {
                cell.count = std::uint8_t(cell.count - 1);
            }
        }
        // The count was tested before this update, so a cell that settles on this very sample
        // still spreads once.
        young[n++] = {B, h, pre};
    }
    if (n != 0) ch.spread(young, n, dz);
}

// Halves the counts rounding up, so 5 becomes 3 and 1 stays 1, and no nonzero count is lost. The
// increment falls by halves to 256, by 32 to 32, then by 2 to its floor of 16.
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
    // Symbol n splits into a ternary class and a magnitude: n = 5 gives t = 1 and u = 2. For n =
    // 0, u is -1 and the tests on n keep it from being used.
    const int u = (n - 1) >> 1;
    const int b = (n & 1) ? ch.magnitudeContextOdd : ch.magnitudeContextEven;
    const BucketParams& bp = buckets.params();
    auto bump = [Mt](int idx, int k, int num, int sh) {
        TernaryModel& X = Mt[idx];
        if (int(X.f[0]) + X.f[1] + X.f[2] > 29696) rescaleTernary(X);
        X.f[k] = std::uint16_t(X.f[k] + ((int(X.inc) * num) >> sh));
    };
    if (Mt[c].inc <= 16) return;
    // The activity fills the low four bits, so a step past 0 or 15 would land in another digit's
    // contexts.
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
    // X is the mirrored context, trained with the class of the negated residual: digits 1-4 become
    // 2 - d and digit 0 is set to 1. Digits 2, 0, 1, 2, 0 give 11392 plus the low six bits of c.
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
    // Channels after the first stop here once the increment is down to 256; the first goes on
    // until it reaches 26.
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
            // For j of 1 to 4 this sets the mirrored digit to 1. For j = 0, where X already holds
            // 1, the same sum puts back the digit's own value.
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

// Builds the context as base-3 digits above the low six bits, with digit 4 fixed at 1. Two equal
// samples of 100 to the left, both of class 1, with codingContext 15, give 7759.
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
    // Tested before anything changes, so a refused context leaves the count and the map as they
    // were.
    if (ch.slotsUsed >= kSlotCount - 1) throwReadError("mode-2 channel needs more than 1023 weight slots");
    const int n = ++ch.slotsUsed;
    ch.slotMap[std::size_t(weightContext)] = std::int16_t(n);
    return n;
}

int truncatePrediction(float p) {
    // The range test comes first because converting an out-of-range float to int is undefined in
    // C++.
    if (predictionInRange(p)) return int(p);
    // NaN must be caught before the sign test, where it would compare false and come out as
    // INT32_MAX.
    if (p != p) return 0;
    return p < 0 ? INT32_MIN : INT32_MAX;
}

}  // namespace tqv::mode2
