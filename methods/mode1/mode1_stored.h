// The pieces of the mode-1 model that its kernels work on: a row entry, and
// the stored form of a SevenSymbolModel (its difference from a fresh model)
// with the training step that adds to it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/tqv_error.h"
#include "entropy/adaptive_models.h"

namespace tqv::mode1 {

// Value and residual magnitude of one row entry.
struct Entry {
    std::uint8_t value;
    std::uint8_t magnitude;
};
inline constexpr Entry kBlankEntry = {72, 0};

// A row buffer holds entries -5 .. width + 5. Entries -4 .. -1 and width ..
// width + 5 are the margins the model reads; entry -5 is never written and
// keeps the blank entry: it is what the right-margin reflection of a row one
// sample wide copies into its last margin entry. (That entry only enters the
// quiet upkeep after the last sample of a row, whose result startRow
// replaces, so its value never shows in the samples.)
inline constexpr int kRowLead = 5;
inline constexpr std::size_t rowEntries(int width) { return std::size_t(width) + 11; }

// The models are kept as their difference from a fresh model, cell by cell
// modulo 2^16, so that zero memory is a set of fresh models: the 10 MB of a
// channel's models come as zero pages from the system and a small image only
// pays for the pages its contexts reach. Training adds to the stored cells
// directly; reads add the fresh cells back.
inline constexpr std::uint16_t kFreshHead = 22;
inline constexpr std::uint16_t kFreshFreq[7] = {8, 2, 2, 2, 2, 3, 3};

namespace detail {
// Four 16-bit lanes of a 64-bit word added without carries between lanes.
inline std::uint64_t addLanes(std::uint64_t x, std::uint64_t c) {
    constexpr std::uint64_t kTop = 0x8000800080008000ull;
    return ((x & ~kTop) + (c & ~kTop)) ^ ((x ^ c) & kTop);
}
// The fresh model as lanes (head, freq 0..2; freq 3..6), and its negation.
constexpr std::uint64_t lanes(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    return std::uint64_t(a) | std::uint64_t(b) << 16 | std::uint64_t(c) << 32 | std::uint64_t(d) << 48;
}
constexpr std::uint16_t neg(std::uint16_t v) { return std::uint16_t(0x10000 - v); }
inline constexpr std::uint64_t kFreshLow = lanes(kFreshHead, kFreshFreq[0], kFreshFreq[1], kFreshFreq[2]);
inline constexpr std::uint64_t kFreshHigh = lanes(kFreshFreq[3], kFreshFreq[4], kFreshFreq[5], kFreshFreq[6]);
inline constexpr std::uint64_t kMinusFreshLow =
    lanes(neg(kFreshHead), neg(kFreshFreq[0]), neg(kFreshFreq[1]), neg(kFreshFreq[2]));
inline constexpr std::uint64_t kMinusFreshHigh =
    lanes(neg(kFreshFreq[3]), neg(kFreshFreq[4]), neg(kFreshFreq[5]), neg(kFreshFreq[6]));
static_assert(std::endian::native == std::endian::little, "the lanes assume little-endian cells");

inline SevenSymbolModel addToModel(const SevenSymbolModel& m, std::uint64_t low, std::uint64_t high) {
#if defined(__GNUC__)
    // All eight cells in one vector add.
    using Cells = std::uint16_t __attribute__((vector_size(16)));
    using Words = std::uint64_t __attribute__((vector_size(16)));
    Cells v;
    std::memcpy(&v, &m, sizeof v);
    v += Cells(Words{low, high});
    SevenSymbolModel r;
    std::memcpy(&r, &v, sizeof v);
    return r;
#else
    std::uint64_t w[2];
    std::memcpy(w, &m, sizeof w);
    w[0] = addLanes(w[0], low);
    w[1] = addLanes(w[1], high);
    SevenSymbolModel r;
    std::memcpy(&r, w, sizeof w);
    return r;
#endif
}
}  // namespace detail

inline SevenSymbolModel loadModel(const SevenSymbolModel& stored) {
    return detail::addToModel(stored, detail::kFreshLow, detail::kFreshHigh);
}
inline void storeModel(SevenSymbolModel& stored, const SevenSymbolModel& m) {
    stored = detail::addToModel(m, detail::kMinusFreshLow, detail::kMinusFreshHigh);
}
inline int headOf(const SevenSymbolModel& stored) { return std::uint16_t(stored.head + kFreshHead); }
inline int freqOf(const SevenSymbolModel& stored, int k) { return std::uint16_t(stored.freq[k] + kFreshFreq[k]); }


namespace detail {
// A training step: `a` added to one symbol's count and to the total of a
// stored model, both cells in one 16-byte add where the compiler has vectors.
#if defined(__GNUC__)
using Cells = std::uint16_t __attribute__((vector_size(16)));
// Lane 0 (the head) and lane 1 + s (the count of symbol s) set to 1.
inline constexpr Cells kUnit[7] = {
    {1, 1, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0},
    {1, 0, 0, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0, 0, 1, 0}, {1, 0, 0, 0, 0, 0, 0, 1},
};
struct Step {
    Cells add;
    Step(int sym, int a) : add(kUnit[sym] * std::uint16_t(a)) {}
    void operator()(SevenSymbolModel* m) const {
        Cells v;
        std::memcpy(&v, m, sizeof v);
        v += add;
        std::memcpy(m, &v, sizeof v);
    }
};
#else
struct Step {
    int sym, a;
    Step(int sym_, int a_) : sym(sym_), a(a_) {}
    void operator()(SevenSymbolModel* m) const {
        m->freq[sym] = std::uint16_t(m->freq[sym] + a);
        m->head = std::uint16_t(m->head + a);
    }
};
#endif
}  // namespace detail

// The encoder's refusal of a sample whose symbol has an empty interval in its
// model (counts that wrapped through training): such an image cannot be coded
// with this method.
[[noreturn]] inline void refuseUncodable() {
    refuseToEncode("mode 1 cannot code this image: counts that wrapped in training leave a symbol no interval");
}

}  // namespace tqv::mode1
