// The mode-1 predictive method: median edge prediction with residuals coded by
// many small adaptive models, one range-coded section per call. The section's
// bucket models come from the context (its fast flag must be set).
#pragma once

#include <cstdint>

#include "codec/decode_context.h"

namespace tqv {

// One 8-bit plane of width x height samples, row after row with no gap.
void decodeMode1Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height);

// A colour image of ctx.params.channelCount (3 or 4) interleaved channels, with
// the plan in ctx.params: the channel of slot k is coded k-th and the channel
// transforms are applied as the pixels are produced. Any other channel count,
// or slots that are not a permutation of the channels, is a read error.
void decodeMode1Image(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);

// The encoders append one section to ctx's writer. They refuse
// (EncodeRefusal) an image that cannot be coded with this method (a model
// whose counts wrapped through training leaves a sample's symbol an empty
// interval); the context and the bytes written through it are then to be
// discarded.
void encodeMode1Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height);
void encodeMode1Image(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);

}  // namespace tqv
