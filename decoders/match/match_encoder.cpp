/*
 * Match encoding entry point that throws a read error before writing anything.
 */
#include "decoders/match/match_codec.h"

namespace tqv {

void encodeMatchStream(EncodeContext&, std::uint32_t, std::size_t, const std::uint8_t*) {
    throwReadError("method not built: match encoder");
}

}  // namespace tqv
