// Writes the bundled sample archive: stored images of several depths (with
// and without palettes, grayscale), a skip block and an extra record, so that
// extracting it shows every DIB conversion.
#include <cstdio>
#include <string>

#include "archive/archive_writer.h"

namespace {

using tqv::ImageBuffer;

ImageBuffer pattern(int width, int height, int bpp, std::uint8_t extraBits) {
    ImageBuffer img = tqv::createImage(std::uint16_t(width), std::uint16_t(height), bpp,
                                       (extraBits & tqv::kFormatPalette) != 0, true);
    img.format = std::uint8_t(img.format | extraBits);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        const std::size_t row = i / img.stride, col = i % img.stride;
        img.pixels[i] = std::uint8_t(row * 37 + col * 11 + (row ^ col) * 5);
    }
    for (std::size_t k = 0; k * 3 < img.palette.size(); ++k) {
        img.palette[3 * k] = std::uint8_t(k * 29);        // blue
        img.palette[3 * k + 1] = std::uint8_t(255 - k * 7);  // green
        img.palette[3 * k + 2] = std::uint8_t(k * 53);    // red
    }
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT.tqv\n");
        return 2;
    }
    tqv::ArchiveWriter w;
    w.storedImage(pattern(40, 24, 1, tqv::kFormatPalette));
    w.skipBlock({'n', 'o', 't', 'e'});
    w.storedImage(pattern(33, 20, 2, tqv::kFormatGray));
    w.storedImage(pattern(31, 17, 4, tqv::kFormatGray));
    w.storedImage(pattern(48, 32, 8, tqv::kFormatPalette), tqv::ExtraRecord{7, {1, 2, 3}});
    w.storedImage(pattern(8, 8, 8, 0));  // no palette: the colours of the 8-bit image before it
    w.storedImage(pattern(25, 15, 16, 0));
    w.storedImage(pattern(29, 19, 24, 0));
    w.storedImage(pattern(16, 12, 32, 0));

    const auto& bytes = w.bytes();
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
