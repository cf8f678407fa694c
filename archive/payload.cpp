/*
 * Defines decodePayload, whose body throws a read error before touching any argument.
 */
#include "archive/payload.h"

namespace tqv {

bool decodePayload(const std::uint8_t*, std::size_t, const ImageHeader&, ImageBuffer&, std::uint64_t) {
    throwReadError("method not built: payload head");
}

}  // namespace tqv
