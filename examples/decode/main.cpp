// Example: create an archive from a small gradient, read it back, and list it.
// With a file name, the archive is written to that file and read from it.
#include <tqv/tqv.h>

#include <cstdio>
#include <string>

// Takes one 64x32 picture through encoding, an optional trip through a file, and decoding, and
// returns 0 only if the pixels come back identical; a failed step prints its reason to stderr and
// returns 1.
int main(int argc, char** argv) {
    tqv::Picture p;
    p.width = 64;
    p.height = 32;
    p.bitsPerPixel = 24;
    p.stride = tqv::pictureStride(p.width, p.bitsPerPixel);
    p.pixels.resize(std::size_t(p.stride) * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            std::uint8_t* px = &p.pixels[std::size_t(y) * p.stride + 3 * x];
            // The largest values are 4 * 63 = 252, 8 * 31 = 248 and 63 + 31 = 94, so no channel
            // wraps at this size.
            px[0] = std::uint8_t(4 * x), px[1] = std::uint8_t(8 * y), px[2] = std::uint8_t(x + y);
        }
    std::vector<std::uint8_t> archive;
    std::vector<tqv::EncodeReport> reports;
    tqv::Status st = tqv::encodeArchive({p}, {}, &archive, &reports);
    if (!st) {
        std::fprintf(stderr, "encode: %s\n", st.message.c_str());
        return 1;
    }
    if (argc > 1) {
        const std::string path = argv[1];
        std::vector<std::uint8_t> read;
        // The read runs only after a successful write, so st holds the status of whichever step
        // failed.
        if (!(st = tqv::writeArchiveFile(path, archive)) || !(st = tqv::readArchiveFile(path, &read))) {
            std::fprintf(stderr, "%s\n", st.message.c_str());
            return 1;
        }
        archive = read;
    }
    tqv::Picture back;
    st = tqv::decodeImage(archive, 0, &back);
    // Decoding can succeed and still give different pixels, hence the separate message.
    if (!st || back.pixels != p.pixels) {
        std::fprintf(stderr, "decode: %s\n", st.ok() ? "pixels differ" : st.message.c_str());
        return 1;
    }
    std::printf("libtqv %s: %zu raw bytes -> %zu archive bytes (%s)\n", tqv::versionString(), p.pixels.size(),
                archive.size(), reports[0].method.c_str());
    return 0;
}
