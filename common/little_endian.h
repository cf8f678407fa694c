// Little-endian fields, the byte order of every number in the files.
#pragma once

#include <cstdint>

namespace tqv {

inline std::uint16_t loadLe16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline void storeLe16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    storeLe16(p, v);
    storeLe16(p + 2, v >> 16);
}

}  // namespace tqv
