/*
 * Stands in for the match method: decoding and encoding both throw a read error without touching
 * their arguments.
 */
#include "decoders/match/match_codec.h"

namespace tqv {

void decodeMatchStream(DecodeContext&, std::uint32_t, std::size_t, std::uint8_t*) {
    throwReadError("method not built: match");
}

void encodeMatchStream(EncodeContext&, std::uint32_t, std::size_t, const std::uint8_t*) {
    throwReadError("method not built: match");
}

}  // namespace tqv
