// The mode-2 predictive method: floating-point adaptive linear prediction with a cascade of bias corrections.
#pragma once

#include <cstdint>

#include "codec/decode_context.h"

namespace tqv {

// Images the encoders do not write: one or two columns wide, with rows that
// the full predictor codes (every row of a colour image, all rows but the
// first of a plane). Such a row starts with copies of the row above taken
// beyond its right margin, which decoders may fill differently; the
// decoders read such images all the same.
inline bool mode2TooNarrow(int width, int height, bool colour) {
    return width > 0 && width < 3 && height > (colour ? 0 : 1);
}

// One 8-bit plane of width x height samples (a range-coded section).
//
// The encoders refuse (EncodeRefusal) images that are mode2TooNarrow, and
// streams in which some float prediction left the signed 32-bit range (or
// was NaN): such a stream is complete, and this decoder reads it back,
// saturating the prediction as the encoder did, but the format leaves it to
// each decoder, so it must not be written.
void decodeMode2Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height);
void encodeMode2Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height);

// A colour image of ctx.params.channelCount interleaved channels, with the
// plan in ctx.params (transforms applied on the fly).
void decodeMode2Colour(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);
void encodeMode2Colour(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height);

}  // namespace tqv
