/*
 * Stands in for the mode-2 method: the plane and colour entry points, decoding and encoding alike,
 * throw the same read error at once, so no sample is read or written.
 */
#include "decoders/mode2/mode2_codec.h"

namespace tqv {

void decodeMode2Plane(DecodeContext&, std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 2");
}
void encodeMode2Plane(EncodeContext&, const std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 2");
}
void decodeMode2Colour(DecodeContext&, std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 2");
}
void encodeMode2Colour(EncodeContext&, const std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 2");
}

}  // namespace tqv
