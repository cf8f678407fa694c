#include "front/platform.h"

#include <cstdio>

namespace tqv::front {

WriteResult Platform::writeFile(const std::string& path, const std::uint8_t* head, std::size_t headBytes,
                                const std::uint8_t* body, std::size_t bodyBytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return WriteResult::CannotCreate;
    bool ok = headBytes == 0 || std::fwrite(head, 1, headBytes, f) == headBytes;
    ok = ok && (bodyBytes == 0 || std::fwrite(body, 1, bodyBytes, f) == bodyBytes);
    // Buffered bytes that cannot be stored surface only at the close.
    ok = (std::fclose(f) == 0) && ok;
    return ok ? WriteResult::Written : WriteResult::ShortWrite;
}

}  // namespace tqv::front
