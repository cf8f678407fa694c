// The state of one context-model decode (or encode): the row ring with its
// equality flags, the id tables, the neighbour records, the recent-colour
// lists and pairs, the counters, the exclusion table and the per-colour
// lists. Made for one image (or one channel) and released with it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/zeroed_table.h"
#include "methods/contextmodel/cm_models.h"

namespace tqv::cm {

struct RowCell {
    std::uint16_t colour;
    std::uint8_t sameN, sameW, sameNE, sameNW, sameNEE, sameNEEE;
};
static_assert(sizeof(RowCell) == 8);

inline constexpr int kSharedRecords = 188;
inline constexpr int kContextRecords = 65536;
// One row of 1024 beyond the shared records: the record after the last valid
// one is a possible index of sharedIndex, though no consistent neighbourhood
// reaches it.
inline constexpr int kIdTable1Size = (kSharedRecords + 1) * 1024;
inline constexpr int kSecondLevelSize = 108800;  // 13,600 first-level ids x 8
inline constexpr int kIdTable23Size = 820800;    // and 44,500 second-level ids x 16
inline constexpr int kThirdLevelFallback = 0xD000;
inline constexpr int kRowMargin = 8;
inline constexpr int kAdjacentCapacity = 33;
inline constexpr int kVerticalCapacity = 99;
inline constexpr int kHashedBlock = 32;  // 16-bit words per hash value
inline constexpr int kBlockPairs = 12, kRarePairs = 3;
static_assert(8 + 2 * kBlockPairs == kHashedBlock && kBlockPairs + kRarePairs == 15);
// Where each class keeps its pairs: 0..11 in the block, 12..14 among the
// rare ones (classes 3, 9 and 12, the least common on photographs).
inline constexpr std::uint8_t kPairSlot[15] = {0, 1, 2, 12, 3, 4, 5, 6, 7, 13, 8, 9, 14, 10, 11};

// The id tables hold every id complemented (0 = unassigned, 0xFFFF), the
// pair and recent tables every colour index XOR 8192 (0 = empty): so their
// initial contents are zero memory.
inline std::uint16_t storedId(std::uint32_t id) { return std::uint16_t(id ^ 0xFFFF); }
inline std::uint16_t idOf(std::uint16_t stored) { return std::uint16_t(stored ^ 0xFFFF); }
inline std::uint16_t storedColour(std::uint16_t colour) { return std::uint16_t(colour ^ kNoColour); }
inline std::uint16_t colourOf(std::uint16_t stored) { return std::uint16_t(stored ^ kNoColour); }

struct ContextModelState {
    // Refuses depths outside 1..32 and a state beyond memoryCap.
    ContextModelState(int width, int height, int depth, std::uint64_t memoryCap);

    // Builds the models that depend on the number of colours (colourCount
    // set): shared records, pairs, run memory and the colour lists.
    void setUpModels();

    int width, height, depth, outputDepth;
    int colourCount = 0;
    int nextId1 = 0, nextId2 = 0, nextId3 = 0;
    int outcome = 0;
    int hitIndex = 32;
    int chainPosition = 0;
    int sharedRecordCount = 0;  // valid shared records made by setUpModels
    std::uint8_t vertAbove1 = 0, vertAbove2 = 0, horizLeft = 0, vertLeft = 0;

    // Five rows of width + 16 cells; row[0] is the current row, row[k] the
    // k-th row above; row[k] points at image column 0.
    std::vector<RowCell> rowStore;
    RowCell* row[5];
    int pos = 0;  // the working column

    std::vector<std::uint8_t> runBits;
    std::vector<std::uint16_t> bitReverse;
    ZeroedArray<NeighbourRecord> records;  // 188 shared, then 65,536 context records
    ZeroedArray<std::uint16_t> idTable1;   // stored ids
    ZeroedArray<std::uint16_t> idTable23;  // stored ids
    // Per hash value a block of one cache line: the recent-colour list (8
    // stored colours), then the pairs of stored colours of 12 of the 15
    // classes; the pairs of the three rarest classes in a table of their
    // own. A pixel's pair and recent list are mostly one line.
    ZeroedArray<std::uint16_t> hashed;
    ZeroedArray<std::uint16_t> rarePairs;
    std::uint8_t classOfPattern[64] = {};
    std::uint8_t sharedIndex[15 * 5 * 5] = {};
    BitCounter candidateFallbacks[16];
    std::vector<BitCounter> candidateCounters;
    BitCounter runFallback;
    BitCounter runFlagCounters[256];
    BitCounter runLengthCounters[48];
    std::unique_ptr<ExclusionTable> exclusion;
    std::vector<std::uint8_t> allColourFreqBytes;
    SymbolFreqs allColourFreqs;  // of allColours, in allColourFreqBytes
    // The candidates' list tests; the codec picks the processor's form.
    SlotMasksKernel slotMasks = slotMasksKernel(CpuFeatures::none());

    std::vector<std::uint32_t> colourValues;
    std::vector<std::uint8_t> runMemory;
    std::vector<ListEntry> listStore;  // allColours, then per colour 33 + 99 slots
    ColourList allColours;
    std::vector<ColourList> adjacentColours;
    std::vector<ColourList> verticalColours;
    ColourList* escapeChain[4] = {nullptr, nullptr, nullptr, nullptr};

    std::uint64_t memoryCap;
    std::uint64_t bytesHeld = 0;
    void reserveMemory(std::uint64_t bytes);

    std::uint16_t* recentColours(std::uint32_t h) { return &hashed[std::size_t(h) * kHashedBlock]; }
    std::uint16_t* lastTwo(int cls, std::uint32_t h) {
        const int slot = kPairSlot[cls];
        if (slot < kBlockPairs) return &hashed[std::size_t(h) * kHashedBlock + 8 + 2 * std::size_t(slot)];
        return &rarePairs[std::size_t(h) * (2 * kRarePairs) + 2 * std::size_t(slot - kBlockPairs)];
    }

    NeighbourRecord& sharedRecord(int i) { return records[std::size_t(i)]; }
    NeighbourRecord& contextRecord(int w) { return records[std::size_t(kSharedRecords + w)]; }
};

}  // namespace tqv::cm
