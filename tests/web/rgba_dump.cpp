// The native library's RGBA decode of every image of an archive, for the
// web page's tests to compare the browser's with:
//   rgba_dump ARCHIVE PREFIX
// writes PREFIX.<i>.rgba (rows top to bottom, tight) and prints one line per
// image: "<i> <width> <height>", or "<i> error <status>" for an image that
// cannot be decoded; "open error <status>" when the archive is refused.
#include <cstdio>
#include <string>

#include "tqv/tqv_c.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rgba_dump ARCHIVE PREFIX\n");
        return 1;
    }
    tqv_archive* archive = nullptr;
    tqv_error err;
    if (tqv_open_file(argv[1], nullptr, &archive, &err) != TQV_OK) {
        std::printf("open error %d\n", err.code);
        return 0;
    }
    const std::size_t count = tqv_image_count(archive);
    for (std::size_t i = 0; i < count; ++i) {
        tqv_pixels pixels;
        if (tqv_decode_alloc(archive, i, TQV_LAYOUT_RGBA8, &pixels, &err) != TQV_OK) {
            std::printf("%zu error %d\n", i, err.code);
            continue;
        }
        const std::string path = std::string(argv[2]) + "." + std::to_string(i) + ".rgba";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        const std::size_t bytes = pixels.stride * pixels.height;
        const bool ok = f && std::fwrite(pixels.data, 1, bytes, f) == bytes;
        if (f) std::fclose(f);
        tqv_pixels_free(&pixels);
        if (!ok) {
            std::fprintf(stderr, "rgba_dump: cannot write %s\n", path.c_str());
            tqv_close(archive);
            return 1;
        }
        std::printf("%zu %u %u\n", i, pixels.width, pixels.height);
    }
    tqv_close(archive);
    return 0;
}
