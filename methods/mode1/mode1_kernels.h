// The kernels of the mode-1 method: what the context of each column takes
// from the rows above, gathered for a whole row, and the coding of a sample's
// symbol with its stored model. The portable forms are here;
// mode1_kernels_sse2.h has the vector forms, which give the same bytes.
#pragma once

#include <cstdint>

#include "common/kernels.h"
#include "methods/mode1/mode1_stored.h"

namespace tqv::mode1 {

// A symbol coded with its model: the symbol, and the model's head, count of
// symbol 0 and count of the symbol after the update.
struct CodedSymbol {
    int symbol, head, freq0, freqS;
};

namespace portable {

// Per column x (from `from` on) of a row `width` wide, from the rows above
// (rows[1..4]; rows[0] still holds the row five rows up): the part of the
// activity sum they give (bits 0-14); for a channel coded first (kOthers 0),
// whether the five samples above are all exact (bit 15); and the change they
// make to the quiet sum (bits 16-31, signed).
template <int kOthers>
void gatherAbove(const Entry* const* rows, std::int32_t* above, int width, int from = 0) {
    const Entry *const r0 = rows[0], *const r1 = rows[1], *const r2 = rows[2], *const r3 = rows[3], *const r4 = rows[4];
    for (int x = from; x < width; ++x) {
        int a = r1[x - 1].magnitude + 4 * r1[x].magnitude + 3 * r1[x + 1].magnitude + 2 * r1[x + 2].magnitude +
                3 * r2[x].magnitude + 2 * r2[x + 2].magnitude;
        if constexpr (kOthers < 2) a += r1[x + 3].magnitude;
        if constexpr (kOthers == 0) {
            a += r2[x - 2].magnitude + r4[x].magnitude + r4[x + 2].magnitude;
            const bool exact = (r1[x].magnitude | r2[x].magnitude | r3[x].magnitude | r4[x].magnitude | r0[x].magnitude) == 0;
            a |= int(exact) << 15;
        }
        const int quiet = r2[x + 6].magnitude - r2[x - 2].magnitude + r4[x + 6].magnitude - r4[x - 2].magnitude;
        above[x] = std::int32_t(std::uint32_t(a) | std::uint32_t(quiet) << 16);
    }
}

// Codes a symbol with the model held in its stored form and stores the
// updated model: the decoder finds the symbol, the encoder codes `symbol`
// (refused when its interval is empty).
template <class Coder>
[[gnu::always_inline]] inline CodedSymbol codeStored(Coder& coder, SevenSymbolModel& stored, int symbol) {
    SevenSymbolModel m = loadModel(stored);
    int s;
    if constexpr (Coder::kDecoding) {
        // A total that training additions wrapped to 0 is refused by the coder.
        (void)symbol;
        s = codeSymbol(coder, m);
    } else {
        s = symbol;
        unsigned lo = 0;
        for (int k = 0; k < s; ++k) lo += m.freq[k];
        if (m.freq[s] == 0 || lo + m.freq[s] > unsigned(m.head & 0x7FFF)) refuseUncodable();
        codeSymbol(coder, m, s);
    }
    storeModel(stored, m);
    return {s, m.head, m.freq[0], m.freq[s]};
}

}  // namespace portable
}  // namespace tqv::mode1

// The vector forms keep the model in a register and use the compiler's
// vector cells for the training step.
#if TQV_KERNELS_SSE2 && defined(__GNUC__)
#include "methods/mode1/mode1_kernels_sse2.h"
namespace tqv::mode1 { namespace kernels = sse2; }
#else
namespace tqv::mode1 { namespace kernels = portable; }
#endif
