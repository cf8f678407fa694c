// The mode-1 predictive method: median edge prediction with residuals coded by many small adaptive models.
#pragma once

#include <cstdint>

#include "archive/decode_context.h"

namespace tqv {

// One 8-bit plane of width x height samples (a range-coded section).
void decodeMode1Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height);
void encodeMode1Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height);

// A colour image of ctx.params.channelCount interleaved channels, with the
// plan in ctx.params (transforms applied on the fly).
void decodeMode1Image(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);
void encodeMode1Image(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);

}  // namespace tqv
