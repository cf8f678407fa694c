#include "rebuild/mode2_filter.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "codec/remap_tables.h"

namespace tqv {
namespace {

// Four thresholds and the map of gradient sums 0..1023 to levels 1..5:
// lev[v] = 1 + the number of thresholds <= v. The adaptation moves one
// threshold by one step and fixes the one map entry that changes, so the map
// always agrees with the thresholds, which keeps them inside 0..1021.
struct LevelTable {
    int s[4];
    std::array<std::uint8_t, 1024> lev;

    void init(int s0, int s1, int s2, int s3) {
        s[0] = s0;
        s[1] = s1;
        s[2] = s2;
        s[3] = s3;
        for (int v = 0; v < 1024; ++v) lev[v] = std::uint8_t(1 + (s0 <= v) + (s1 <= v) + (s2 <= v) + (s3 <= v));
    }
    // Level `level` (2..5) steps down at its lower threshold.
    void stepDown(int level) {
        int& t = s[level - 2];
        lev[t] = std::uint8_t(level - 1);
        ++t;
    }
    // Level `level` (1..4) steps up at its upper threshold.
    void stepUp(int level) {
        int& t = s[level - 1];
        --t;
        lev[t] = std::uint8_t(level + 1);
    }
};

constexpr int kSentinel = -384;

// Rung `level` (1..5) of a ladder.
inline int pickLevel(int level, int r1, int r2, int r3, int r4, int r5) {
    const int low = level == 1 ? r1 : r2;
    const int high = level == 4 ? r4 : r5;
    return level <= 2 ? low : level == 3 ? r3 : high;
}

// One pass of the filter. Decoding (kForward false): `codes` and `samples`
// are the same plane; each code is read and replaced by its sample.
// Encoding: `samples` is read, the codes that give them are written.
template <bool kForward>
void runFilter(const std::uint8_t* samplesIn, std::uint8_t* out, std::uint32_t width, std::uint32_t height,
               int level) {
    if (width == 0 || height == 0) return;
    const RemapTable X = buildRemapTable(2, level);
    const RemapTable inv = kForward ? invertRemapTable(X) : RemapTable{};
    // Rebuilt samples: the plane itself when decoding.
    const std::uint8_t* P = kForward ? samplesIn : out;
    auto rebuild = [&](std::size_t at, int predicted) -> int {
        if constexpr (kForward) {
            const int s = samplesIn[at];
            out[at] = inv[std::uint8_t(s - predicted)];
            return s;
        } else {
            const int s = (X[out[at]] + predicted) & 0xFF;
            out[at] = std::uint8_t(s);
            return s;
        }
    };

    const std::uint32_t w = width;
    LevelTable table[4];
    table[0].init(7, 16, 31, 66);
    table[1].init(8, 10, 20, 36);
    table[2].init(10, 30, 48, 65);
    table[3].init(8, 20, 28, 32);
    std::vector<std::uint8_t> bufA(w + 2), bufB(w + 2);
    std::uint8_t* U = bufA.data();  // row y - 1
    std::uint8_t* V = bufB.data();  // row y - 2, overwritten by row y
    std::vector<int> gradA(w + 1), gradB(w + 1);
    gradA[0] = gradB[0] = 0;
    int g1 = 0, g2 = 0;

    // Row 0: left prediction; the first byte is a sample, not a code.
    if constexpr (kForward) out[0] = samplesIn[0];
    std::uint8_t* first = U;  // the row buffer row 0 fills
    first[0] = first[1] = P[0];
    for (std::uint32_t x = 1; x < w; ++x) {
        const int left = P[x - 1];
        const int s = rebuild(x, left);
        first[x + 1] = std::uint8_t(s);
        gradA[x] = gradB[x] = std::abs(s - left);
    }
    first[w + 1] = first[w];
    int W = P[w - 1];
    g1 = gradA[w - 1];
    g2 = gradB[w - 1];
    for (std::uint32_t k = 0; k < w + 2; ++k) V[k] = first[k];

    for (std::uint32_t y = 1; y < height; ++y) {
        const std::size_t row = std::size_t(y) * w;
        const std::size_t up = row - w;
        const int v = rebuild(row, P[up]);
        // Close the previous row (the buffer it filled is U before the swap
        // for every row but the first, whose buffer is U already).
        std::uint8_t* filled = y == 1 ? U : V;
        filled[w] = filled[w + 1] = std::uint8_t(W);
        gradA[w - 1] = gradA[w] = g1;
        gradB[w - 1] = gradB[w] = g2;
        if (y > 1) std::swap(U, V);
        V[0] = std::uint8_t(v);
        W = v;
        g1 = -std::abs(v - P[up]);
        g2 = 0;
        for (std::uint32_t x = 1; x < w; ++x) {
            const int WW = V[x - 1];
            const int N = U[x + 1], NW = U[x], NE = U[x + 2], NWW = U[x - 1];
            const int NN = V[x + 1], NNW = V[x], NNE = V[x + 2];
            const int C = (16 * NE + 23 * N + 28 * W - 3 * NN - 3 * NW + 3 * WW + 31) >> 6;
            // Both stages choose between two predictors by the sign of a
            // gradient sum; both candidates are formed and one is selected,
            // which keeps the loop free of unpredictable branches.
            const int t1s = g1 + gradA[x - 1] + gradA[x] + gradA[x + 1];
            const bool smooth1 = t1s > 0;
            const int t1 = smooth1 ? t1s : -t1s;
            LevelTable* first_stage = smooth1 ? &table[0] : &table[1];
            const int dSmooth = N + ((N + W - NN - NW + 4) >> 3);
            const int dLeft = W + ((N - NW + 2) >> 2);
            const int d = smooth1 ? dSmooth : dLeft;
            const int a3 = (C + d) >> 1;
            const int a2 = (C + a3) >> 1;
            const int a4 = (d + a3) >> 1;
            const int la = first_stage->lev[t1];
            const int pos = pickLevel(la, C, a2, a3, a4, d);
            const int t2s = gradB[x] + gradB[x + 1] + g2;
            const bool up2 = t2s >= 0;
            const int t2 = up2 ? t2s : -t2s;
            LevelTable* second_stage = up2 ? &table[2] : &table[3];
            const int eUp = pos + ((3 * NE + N - NNE - NW - 2 * pos + 4) >> 3);
            const int eLeft = pos + ((N + W + 2 * NW - NNW - NWW - 2 * pos + 2) >> 2);
            const int e = up2 ? eUp : eLeft;
            const int b2 = (3 * pos + e + 1) >> 2;
            const int b3 = (pos + e + 1) >> 1;
            const int b4 = (pos + 3 * e + 1) >> 2;
            const int lb = second_stage->lev[t2];
            const int predicted = pickLevel(lb, pos, b2, b3, b4, e);
            const int s = rebuild(row + x, predicted);
            gradA[x - 1] = g1;
            gradB[x - 1] = g2;
            g1 = std::abs(s - W) - std::abs(s - N);
            g2 = std::abs(s - NW) - std::abs(s - NE);
            V[x] = std::uint8_t(W);
            W = s;
            if (std::abs(s - predicted) >= 6) {
                // The ladders with their sentinels, for the neighbours of the chosen levels.
                const int A[7] = {kSentinel, C, a2, a3, a4, d, kSentinel};
                const int B[7] = {kSentinel, pos, b2, b3, b4, e, kSentinel};
                const int ea = std::abs(s - pos) - 1;
                if (ea > std::abs(s - A[la - 1])) {
                    first_stage->stepDown(la);
                } else if (ea > std::abs(s - A[la + 1])) {
                    first_stage->stepUp(la);
                } else {
                    const int eb = std::abs(s - B[lb]) - 1;
                    if (eb > std::abs(s - B[lb - 1])) second_stage->stepDown(lb);
                    else if (eb > std::abs(s - B[lb + 1])) second_stage->stepUp(lb);
                }
            }
        }
    }
}

}  // namespace

void mode2Filter(std::uint8_t* plane, std::uint32_t width, std::uint32_t height, int level) {
    runFilter<false>(plane, plane, width, height, level);
}

void forwardMode2Filter(const std::uint8_t* samples, std::uint8_t* codes, std::uint32_t width,
                        std::uint32_t height, int level) {
    runFilter<true>(samples, codes, width, height, level);
}

}  // namespace tqv
