// The match method: literals in per-context rank tables and copies at
// two-dimensional distances, all with static prefix codes read by the bit
// reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/decode_context.h"

namespace tqv {

// Decodes an area of `size` bytes whose rows are `stride` bytes apart.
void decodeMatchStream(DecodeContext& ctx, std::uint32_t stride, std::size_t size, std::uint8_t* area);

// Encodes the same area.
void encodeMatchStream(EncodeContext& ctx, std::uint32_t stride, std::size_t size, const std::uint8_t* area);

}  // namespace tqv
