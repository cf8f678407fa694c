// The context-model method (the format's default): every pixel coded as an
// index into the image's table of distinct colours.
#pragma once

#include <cstdint>
#include <string>

#include "codec/decode_context.h"

namespace tqv {

// Decodes one range-coded section into `pixels` (packed layout of the depth:
// bpp 1..8 packed from the top bits with rows starting on a byte, 16/24/32 as
// 2/3/4 bytes per pixel).
void decodeContextModel(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height, int bpp);

// Encodes the same; returns false with a reason when the method cannot code
// this image (nothing usable is written then).
bool encodeContextModel(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                        int bpp, std::string* reason);

}  // namespace tqv
