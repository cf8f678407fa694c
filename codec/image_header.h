// The 16-byte image header of an image block and the bits of its flags byte.
#pragma once

#include <cstdint>

namespace tqv {

inline constexpr std::uint8_t kFlagExtra = 0x80;       // an extra record follows the header
inline constexpr std::uint8_t kFlagCompressed = 0x20;  // the payload is compressed, not the pixel area
inline constexpr std::uint8_t kFlagPlan = 0x10;        // the payload opens with a channel plan
inline constexpr std::uint8_t kFlagPerChannel = 0x08;  // every channel decoded on its own
inline constexpr std::uint8_t kFlagModel = 0x04;       // the model methods, not the match method

struct ImageHeader {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t format = 0;  // bpp | gray bit | palette bit
    std::uint8_t flags = 0;
    std::uint32_t payloadSize = 0;
};

}  // namespace tqv
