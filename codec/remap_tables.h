// Code-to-value tables. A channel's decoder delivers 8-bit codes; in channel
// mode 0 a code stands for a sample value, in modes 1 and 2 for a residual
// (a byte taken as two's complement). The remap level L (0..15) puts a
// lattice of step s = 2L + 1 on the smallest codes.
#pragma once

#include <array>
#include <cstdint>

namespace tqv {

using RemapTable = std::array<std::uint8_t, 256>;

// Mode 0: sample values; modes 1 and 2: residuals (both give the same table).
RemapTable buildRemapTable(int mode, int level);
// The inverse of a remap table (every table is a permutation of the bytes):
// inverse[t[n]] = n, the code that stands for a value.
RemapTable invertRemapTable(const RemapTable& t);

// Quantized residual codes Q, the inverse I of the remap table, and the remap
// table R, in one 768-byte block in that order.
struct ResidualCodeTables {
    std::array<std::uint8_t, 768> bytes;
    const std::uint8_t* quantized() const { return bytes.data(); }
    const std::uint8_t* inverse() const { return bytes.data() + 256; }
    const std::uint8_t* remap() const { return bytes.data() + 512; }
};
ResidualCodeTables buildResidualCodeTables(int mode, int level);

}  // namespace tqv
