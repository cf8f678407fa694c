// The match method: literals in per-context rank tables and copies at
// two-dimensional distances, all with static prefix codes read by the bit
// reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/decode_context.h"

namespace tqv {

// Decodes an area of `size` bytes whose rows are `stride` bytes apart, with
// the channel mode and fast flag of ctx.params, from the reader's position;
// the reader is left behind the stream's last symbol. Refused with "Read
// error!": code lengths that are not a complete prefix code, code-length
// runs past their alphabet, literals, runs or copies that would reach past
// the end of the area, copies from before its start or from distance 0, a
// stream that does not end with symbol 0 at the end of the area, and a stream
// that has read a whole word past the end of its payload. Bytes the stream
// has not produced yet (neighbours of narrow areas, the later bytes of a
// long copy's group) read as zero, whatever the area held. An empty area
// stores no first byte (its 8 bits are read and dropped).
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
