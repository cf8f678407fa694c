// The tool's image readers (BMP, PNG, PGM/PPM) on any bytes, under the memory
// cap the archive targets use; every image they accept is written as PNG as
// extraction writes it (stored in an archive, decoded as the viewer shows
// it), which must read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kCap = 64u << 20;
    tqv::Picture picture;
    try {
        tqv::tool::MemorySource source(data, size);
        picture = tqv::tool::readImage(source, kCap);
    } catch (const tqv::tool::InputError&) {
        return 0;
    }
    try {
        const std::vector<std::uint8_t> png = tqv::tool::pictureAsPng(picture);
        (void)tqv::tool::readImageBytes(png, kCap);
    } catch (const tqv::tool::InputError& e) {
        std::fprintf(stderr, "an accepted image does not come back through PNG: %s\n", e.message.c_str());
        std::abort();
    }
    return 0;
}
