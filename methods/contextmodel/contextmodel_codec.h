// The context-model method (the format's default): every pixel coded as an
// index into the image's table of distinct colours.
#pragma once

#include <cstdint>

#include "codec/decode_context.h"

namespace tqv {

// Decodes one range-coded section into `pixels` (packed layout of the depth:
// bpp 1..8 packed from the top bits with rows starting on a byte, 16/24/32 as
// 2/3/4 bytes per pixel).
void decodeContextModel(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height, int bpp);

// Encodes the same; refuses (EncodeRefusal, with the reason) an image the
// method cannot code, and writes nothing then.
void encodeContextModel(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                        int bpp);

}  // namespace tqv
