// Per-channel decoding: every channel of an image with a plan decoded on its
// own as an 8-bit width x height plane, with the method its entry names,
// turned into samples by its mode and written into its channel; channels in
// slot order, each one's data following the previous one's in the payload.
#pragma once

#include <cstdint>

#include "codec/decode_context.h"
#include "codec/image_buffer.h"

namespace tqv {

// `plane` holds width x height bytes; on entry it is what a channel without
// coded data in slot 0 starts from (the caller clears it). ctx.params holds
// the channel count, the model flag, the remap level and the plan; the channel
// mode and fast flag are set here for each channel.
void decodeChannels(DecodeContext& ctx, ImageBuffer& image, std::uint8_t* plane);

// The encoder's mirror: writes every channel's data in slot order. Refuses
// (EncodeRefusal) a channel that cannot come back as it is (a channel without
// coded data whose plane would not repeat the previous one, a transform in
// slot 0 on a channel that is not all zero, a method refusing the plane).
void encodeChannels(EncodeContext& ctx, const ImageBuffer& image);

}  // namespace tqv
