// The mode-2 predictive method: floating-point adaptive linear prediction with a cascade of bias corrections.
#pragma once

#include <cstdint>

#include "codec/decode_context.h"

namespace tqv {

// One 8-bit plane of width x height samples (a range-coded section).
void decodeMode2Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height);
void encodeMode2Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height);

// A colour image of ctx.params.channelCount interleaved channels, with the
// plan in ctx.params (transforms applied on the fly).
void decodeMode2Colour(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);
void encodeMode2Colour(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);

}  // namespace tqv
