/*
 * Stands in for the context-model method: decoding throws a read error, while encoding returns
 * false and stores the reason if given a place.
 */
#include "decoders/contextmodel/contextmodel_codec.h"

namespace tqv {

void decodeContextModel(DecodeContext&, std::uint8_t*, std::uint16_t, std::uint16_t, int) {
    throwReadError("method not built: context model");
}

bool encodeContextModel(EncodeContext&, const std::uint8_t*, std::uint16_t, std::uint16_t, int, std::string* reason) {
    if (reason) *reason = "method not built: context model";
    return false;
}

}  // namespace tqv
