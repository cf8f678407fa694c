// A compressed image payload: the payload head (remap level and channel
// plan), the choice of decoder, the channel rebuild and the exact-consumption
// check; and the encoder's mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/decode_context.h"
#include "archive/image_buffer.h"

namespace tqv {

inline constexpr std::uint8_t kFlagExtra = 0x80;
inline constexpr std::uint8_t kFlagCompressed = 0x20;
inline constexpr std::uint8_t kFlagPlan = 0x10;
inline constexpr std::uint8_t kFlagPerChannel = 0x08;
inline constexpr std::uint8_t kFlagModel = 0x04;

// The 16-byte image header of an image block.
struct ImageHeader {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t format = 0;
    std::uint8_t flags = 0;
    std::uint32_t payloadSize = 0;
};

// Decodes a compressed payload (exactly header.payloadSize bytes) into the
// pixel area of `image` (created by the reader for the header). Returns false
// when the payload is not consumed exactly; throws tqv::Error for a section
// without its marker ("Read error!"), an unreadable plan or too much memory.
bool decodePayload(const std::uint8_t* payload, std::size_t size, const ImageHeader& header, ImageBuffer& image,
                   std::uint64_t memoryCap = kDefaultMemoryCap);

}  // namespace tqv
