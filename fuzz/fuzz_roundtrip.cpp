// Random small images through every encoder: decoding must give the pixels back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tqv/tqv.h"

// The first four input bytes choose a small picture's size, depth, colour kind and encode options,
// and the rest becomes its pixels. The picture is encoded as a one-image archive, decoded again
// and compared row by row. An encode that returns an error ends the run quietly, while a failed
// decode, a wrong image count or a differing pixel aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Four bytes of choices and at least one of pixels: the fill below takes an index modulo size
    // - 4, which must not be zero.
    if (size < 5) return 0;
    static constexpr int kDepths[] = {1, 2, 4, 8, 8, 16, 24, 32};
    tqv::Picture p;
    p.width = std::uint16_t(1 + (data[0] & 31));
    p.height = std::uint16_t(1 + (data[1] & 31));
    p.bitsPerPixel = kDepths[data[2] & 7];
    p.grayscale = p.bitsPerPixel <= 8 && (data[2] & 8);
    p.hasPalette = p.bitsPerPixel <= 8 && !p.grayscale && (data[2] & 16);
    const tqv::PackMethod kMethods[] = {tqv::PackMethod::Stored, tqv::PackMethod::ContextModel, tqv::PackMethod::Match,
                                    tqv::PackMethod::Mode1, tqv::PackMethod::Mode2, tqv::PackMethod::Auto};
    tqv::EncodeOptions opt;
    // Three bits give 0..7, so 6 and 7 wrap round to Stored and ContextModel.
    opt.method = kMethods[(data[3] & 7) % 6];
    opt.perChannel = (data[3] & 8) != 0;
    opt.threads = 1;
    p.stride = tqv::pictureStride(p.width, p.bitsPerPixel);
    p.pixels.resize(std::size_t(p.stride) * p.height);
    // Pixels from the input, repeated, so small inputs still fill the image.
    const std::uint8_t* src = data + 4;
    const std::size_t n = size - 4;
    for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = src[i % n];
    if (p.hasPalette) {
        p.palette.resize(3u << p.bitsPerPixel);
        for (std::size_t i = 0; i < p.palette.size(); ++i) p.palette[i] = std::uint8_t(i * 37);
    }
    std::vector<std::uint8_t> archive;
    tqv::Status st = tqv::encodeArchive({p}, opt, &archive);
    if (!st) return 0;  // the method declined this image
    std::vector<tqv::Picture> back;
    st = tqv::decodeArchive(archive, &back);
    if (!st || back.size() != 1) {
        std::fprintf(stderr, "encoded archive does not decode: %s\n", st.message.c_str());
        std::abort();
    }
    // Bits of a row's last byte beyond the width carry no pixel.
    const tqv::Picture& q = back[0];
    const std::uint32_t usedBits = std::uint32_t(p.width) * std::uint32_t(p.bitsPerPixel);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* a = p.pixels.data() + std::size_t(y) * p.stride;
        // Each picture is walked with its own stride.
        const std::uint8_t* b = q.pixels.data() + std::size_t(y) * q.stride;
        for (std::uint32_t bit = 0; bit < usedBits; bit += 8) {
            std::uint32_t take = usedBits - bit >= 8 ? 8 : usedBits - bit;
            // The low byte keeps the top `take` bits: with 5 bits left, 0xFF00 >> 5 is 0x7F8, cut
            // to 0xF8.
            std::uint8_t mask = std::uint8_t(0xFF00u >> take);
            if ((a[bit / 8] ^ b[bit / 8]) & mask) {
                std::fprintf(stderr, "lossless compression failed pixel-exactness (row %u)\n", y);
                std::abort();
            }
        }
    }
    return 0;
}
