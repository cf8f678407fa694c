// Writes the bundled sample archive: stored images of several depths (with
// and without palettes, grayscale), a skip block and an extra record, so that
// extracting it shows every DIB conversion.
//
// The images are coded by the library (stored, one block each); the skip
// block and the extra record, which the library does not write, are put
// between and into those blocks here.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tqv/tqv.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum Kind { kColour, kGray, kPalette };

tqv::Picture pattern(int width, int height, int bpp, Kind kind) {
    tqv::Picture img;
    img.width = std::uint16_t(width);
    img.height = std::uint16_t(height);
    img.bitsPerPixel = bpp;
    img.grayscale = kind == kGray;
    img.hasPalette = kind == kPalette;
    img.stride = tqv::pictureStride(img.width, bpp);
    img.pixels.resize(std::size_t(img.stride) * img.height);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        const std::size_t row = i / img.stride, col = i % img.stride;
        img.pixels[i] = std::uint8_t(row * 37 + col * 11 + (row ^ col) * 5);
    }
    if (img.hasPalette) img.palette.resize(std::size_t(3) << bpp);
    for (std::size_t k = 0; k * 3 < img.palette.size(); ++k) {
        img.palette[3 * k] = std::uint8_t(k * 29);          // blue
        img.palette[3 * k + 1] = std::uint8_t(255 - k * 7);  // green
        img.palette[3 * k + 2] = std::uint8_t(k * 53);      // red
    }
    return img;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// One stored image block, as the library codes it.
Bytes storedBlock(const tqv::Picture& picture) {
    tqv::EncodeOptions options;
    options.method = tqv::PackMethod::Stored;
    options.threads = 1;
    Bytes block;
    const tqv::Status st = tqv::encodeArchive({picture}, options, &block);
    if (!st) {
        std::fprintf(stderr, "make_sample: %s\n", st.message.c_str());
        std::exit(1);
    }
    return block;
}

// A skip block: its head, four bytes nothing reads, the length and the data.
Bytes skipBlock(const Bytes& data) {
    Bytes b = {0x81, 0x90, '2', '0', 0, 0, 0, 0};
    put32(b, std::uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// An image block given an extra record: the flag in the header's flags byte
// (offset 15 of the block) and the record right after the 20-byte head.
Bytes withExtra(Bytes block, std::uint32_t tag, const Bytes& data) {
    constexpr std::size_t kHead = 20, kFlags = 15;
    block[kFlags] = std::uint8_t(block[kFlags] | 0x80);
    Bytes record;
    put32(record, tag);
    put32(record, std::uint32_t(data.size()));
    record.insert(record.end(), data.begin(), data.end());
    block.insert(block.begin() + kHead, record.begin(), record.end());
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT.tqv\n");
        return 2;
    }
    const std::vector<Bytes> blocks = {
        storedBlock(pattern(40, 24, 1, kPalette)),
        skipBlock({'n', 'o', 't', 'e'}),
        storedBlock(pattern(33, 20, 2, kGray)),
        storedBlock(pattern(31, 17, 4, kGray)),
        withExtra(storedBlock(pattern(48, 32, 8, kPalette)), 7, {1, 2, 3}),
        storedBlock(pattern(8, 8, 8, kColour)),  // no palette: the colours of the 8-bit image before it
        storedBlock(pattern(25, 15, 16, kColour)),
        storedBlock(pattern(29, 19, 24, kColour)),
        storedBlock(pattern(16, 12, 32, kColour)),
    };
    Bytes bytes;
    for (const Bytes& b : blocks) bytes.insert(bytes.end(), b.begin(), b.end());

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%s: 8 images, %zu bytes\n", argv[1], bytes.size());
    return 0;
}
