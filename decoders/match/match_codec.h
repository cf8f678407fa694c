// The match method: literals in per-context rank tables and copies at
// two-dimensional distances, all with static prefix codes read by the bit
// reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "archive/decode_context.h"

namespace tqv {

// Decodes an area of `size` bytes whose rows are `stride` bytes apart.
void decodeMatchStream(DecodeContext& ctx, std::uint32_t stride, std::size_t size, std::uint8_t* area);

// What an encoded stream holds: how often each symbol of each of the 18
// alphabets was written, and which alphabets got transmitted code lengths.
struct MatchStreamStats {
    std::array<std::array<std::uint32_t, 257>, 18> symbols{};
    std::uint32_t transmittedMask = 0;
};

// Encodes the same area (channel mode and fast flag from ctx.params), with
// its statistics if stats is given.
void encodeMatchStream(EncodeContext& ctx, std::uint32_t stride, std::size_t size, const std::uint8_t* area,
                       MatchStreamStats* stats = nullptr);

}  // namespace tqv
