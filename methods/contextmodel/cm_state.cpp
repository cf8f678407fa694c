/*
 * Builds the starting state for coding one image or channel, in two stages. The constructor makes
 * the tables that follow from the image size or have a fixed size. Once colourCount is set,
 * setUpModels fills the shared neighbour records and lays out the colour lists. Both stages add
 * their needs to one running total, checked against the cap before the tables are made. The lists
 * point straight into listStore, so that vector must not reallocate afterwards.
 */
#include "methods/contextmodel/cm_state.h"

#include <algorithm>

#include "common/assert.h"

namespace tqv::cm {

namespace {

// The fifteen consistent equality patterns of N, W, NE, NW and the base
// weights of their classes: each neighbour adds 2 to the first of N, W, NE,
// NW holding its colour; m is the number of distinct colours plus one.
struct ClassInfo {
    // One bit per equal pair: 1 N=NW, 2 W=NW, 4 NE=NW, 8 N=NE, 16 W=NE, 32 N=W. So 13 = 8+4+1 has
    // N, NE and NW alike, with weights 6, 2, 0, 0.
    std::uint8_t pattern;
    std::uint8_t weight[4];
    std::uint8_t m;
};
constexpr ClassInfo kClasses[15] = {
    {0, {2, 2, 2, 2}, 5},  {1, {4, 2, 2, 0}, 4},  {2, {2, 4, 2, 0}, 4},  {4, {2, 2, 4, 0}, 4},
    {8, {4, 2, 0, 2}, 4},  {10, {4, 4, 0, 0}, 3}, {13, {6, 2, 0, 0}, 3}, {16, {2, 4, 0, 2}, 4},
    {17, {4, 4, 0, 0}, 3}, {22, {2, 6, 0, 0}, 3}, {32, {4, 0, 2, 2}, 4}, {35, {6, 0, 2, 0}, 3},
    {36, {4, 0, 4, 0}, 3}, {56, {6, 0, 0, 2}, 3}, {63, {8, 0, 0, 0}, 2},
};

}  // namespace

void ContextModelState::reserveMemory(std::uint64_t bytes) {
    bytesHeld += bytes;
    checkMemory(bytesHeld, memoryCap, "context-model state");
}

ContextModelState::ContextModelState(int w, int h, int d, std::uint64_t cap)
    : width(w), height(h), depth(d), outputDepth(d), memoryCap(cap) {
    if (d < 1 || d > 32) throwReadError("context model: depth outside 1..32");
    TQV_ASSERT(w >= 0 && h >= 0);
    const std::uint64_t rowCells = 5 * (std::uint64_t(w) + 2 * kRowMargin);
    reserveMemory(rowCells * sizeof(RowCell) + std::uint64_t(w) + 1 + 8192 * 2 +
                  std::uint64_t(kSharedRecords + kContextRecords) * sizeof(NeighbourRecord) +
                  2 * std::uint64_t(kIdTable1Size + kIdTable23Size) + 2 * 8 * 65536ull + 2 * 2 * 15 * 65536ull +
                  4096 * sizeof(BitCounter) + sizeof(ExclusionTable) + kMaxColours + 1);

    // Colour 0 with every equality flag set is consistent: cells not yet coded, margins included,
    // all look alike.
    rowStore.assign(std::size_t(rowCells), RowCell{0, 1, 1, 1, 1, 1, 1});
    for (int k = 0; k < 5; ++k) row[k] = rowStore.data() + std::size_t(k) * std::size_t(w + 2 * kRowMargin) + kRowMargin;
    pos = 0;

    runBits.assign(std::size_t(w) + 1, 0);
    // The floor of log2(m - 1): 1 for m = 3 or 4, 2 for m = 5. Entries 0 to 2 stay 0.
    for (int m = 3; m <= w; ++m) {
        int l = 0;
        while ((std::uint32_t(m - 1) >> (l + 1)) != 0) ++l;
        runBits[std::size_t(m)] = std::uint8_t(l);
    }
    // reverse16(2m) is reverse16(m) >> 1, reverse16(2m + 1) has the top bit too.
    bitReverse.resize(kMaxColours);
    bitReverse[0] = 0;
    for (std::size_t k = 1; k < std::size_t(kMaxColours); ++k)
        bitReverse[k] = std::uint16_t((bitReverse[k / 2] >> 1) | ((k & 1) << 15));

    // Zero records; unassigned ids; empty recent lists and pairs.
    records.allocate(kSharedRecords + kContextRecords, "context-model table");
    idTable1.allocate(kIdTable1Size, "context-model table");
    idTable23.allocate(kIdTable23Size, "context-model table");
    hashed.allocate(std::size_t(kHashedBlock) * 65536, "context-model table");
    rarePairs.allocate(std::size_t(2 * kRarePairs) * 65536, "context-model table");

    for (auto& q : candidateFallbacks) q = BitCounter{{40, 16}, 512};
    // Zero counts mark a counter as unused: decide then codes with the fallback, whose own counts
    // must be non-zero because seedCounter divides by their sum.
    candidateCounters.assign(4096, BitCounter{{0, 0}, 0});
    runFallback = BitCounter{{4, 4}, 72};
    for (auto& q : runFlagCounters) q = BitCounter{{0, 0}, 0};
    for (auto& q : runLengthCounters) q = BitCounter{{4, 4}, 72};
    exclusion = std::make_unique<ExclusionTable>();
}

void ContextModelState::setUpModels() {
    for (int i = 0; i < 15; ++i) classOfPattern[kClasses[i].pattern] = std::uint8_t(i);

    int a = 0;
    for (int i = 0; i < 15; ++i) {
        for (int j = 0; j < 5; ++j) {
            for (int k = 0; k < 5; ++k) {
                // A combination rejected below does not advance a, so it shares the index of the
                // next record kept.
                sharedIndex[i + 15 * j + 75 * k] = std::uint8_t(a);
                NeighbourRecord& r = records[std::size_t(a)];
                r.freq[0] = 2;
                for (int n = 0; n < 4; ++n) r.freq[n + 1] = kClasses[i].weight[n];
                const int m = kClasses[i].m;
                // The neighbours may already show every colour, so "none of them" gets frequency
                // 0. With 3 colours, m = 4 gives countdown 3 and is kept; m = 5 gives 4 and is
                // rejected.
                if (m > colourCount) {
                    r.freq[0] = 0;
                    r.countdown = std::uint8_t(m - 1);
                } else {
                    r.countdown = std::uint8_t(m);
                }
                // With five or more colours each class keeps m * m pairs (j, k): 25 + 6*16 + 7*9 +
                // 4 = 188, exactly kSharedRecords.
                if (r.freq[j] != 0 && r.freq[k] != 0 && r.countdown <= colourCount) {
                    const int g = 1 << (5 - r.countdown);
                    r.step = std::uint8_t(g);
                    r.limit = std::uint16_t(64 * g);
                    // When j equals k the symbol gains 2g. Pattern 63 with j = k = 1 and countdown
                    // 2 has g = 8: frequencies 2 and 24, total 26.
                    r.freq[j] = std::uint16_t(r.freq[j] + g);
                    r.freq[k] = std::uint16_t(r.freq[k] + g);
                    r.total = std::uint16_t(r.freq[0] + r.freq[1] + r.freq[2] + r.freq[3] + r.freq[4]);
                    ++a;
                }
            }
        }
    }
    sharedRecordCount = a;

    // The pairs are still empty: nothing used them before the set-up.
    const std::size_t cc = std::size_t(colourCount);
    reserveMemory(cc * (1 + 4 + sizeof(ListEntry) * (1 + kAdjacentCapacity + kVerticalCapacity) +
                        2 * sizeof(ColourList)));
    runMemory.assign(cc, 1);
    // Index 65535 is also what idOf gives for an unassigned, zero table word.
    contextRecord(kContextRecords - 1) = records[0];

    listStore.assign(cc * (1 + kAdjacentCapacity + kVerticalCapacity), ListEntry{0, 0, 0});
    allColours.makeFull(listStore.data(), std::uint32_t(cc));
    allColourFreqBytes.assign(kMaxColours + 1, 0);
    // Must mirror makeFull: frequency 1 for each colour, sum cc.
    std::fill(allColourFreqBytes.begin(), allColourFreqBytes.begin() + std::ptrdiff_t(cc), std::uint8_t(1));
    allColourFreqs = {allColourFreqBytes.data(), std::uint32_t(cc)};
    escapeChain[0] = escapeChain[1] = escapeChain[3] = nullptr;
    escapeChain[2] = &allColours;
    chainPosition = 0;
    adjacentColours.resize(cc);
    verticalColours.resize(cc);
    ListEntry* slots = listStore.data() + cc;
    // Colour c's slots start at cc + 132c, the 99 vertical ones first.
    for (std::size_t c = 0; c < cc; ++c) {
        verticalColours[c].makeEmpty(slots, kVerticalCapacity);
        slots += kVerticalCapacity;
        adjacentColours[c].makeEmpty(slots, kAdjacentCapacity);
        slots += kAdjacentCapacity;
    }
}

}  // namespace tqv::cm
