/*
 * Stands in for the mode-1 method: the plane and image entry points, decoding and encoding alike,
 * throw the same read error at once, leaving the context and pixel buffers untouched.
 */
#include "decoders/mode1/mode1_codec.h"

namespace tqv {

void decodeMode1Plane(DecodeContext&, std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 1");
}
void encodeMode1Plane(EncodeContext&, const std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 1");
}
void decodeMode1Image(DecodeContext&, std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 1");
}
void encodeMode1Image(EncodeContext&, const std::uint8_t*, std::uint16_t, std::uint16_t) {
    throwReadError("method not built: mode 1");
}

}  // namespace tqv
