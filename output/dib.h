// Conversion of decoded images to packed device-independent bitmaps (a
// BITMAPINFOHEADER, the colour table and bottom-up rows padded to 4 bytes)
// and the 14-byte BMP file header written before them. Depths that Windows
// bitmaps cannot hold are converted: 2 bits to 4, 15 and 16 bits to 24
// (5-5-5), 32 bits to 24.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/archive_reader.h"
#include "codec/image_buffer.h"
#include "output/display_image.h"

namespace tqv {

inline constexpr std::size_t kDibHeaderSize = 40;
inline constexpr std::size_t kBmpFileHeaderSize = 14;

// The head of an image as decoded, before any conversion.
struct ImageHead {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t stride = 0;
    std::uint8_t format = 0;
    std::size_t pixelBytes = 0;
};

// A DIB built from one image alone, on any thread: everything but the colour
// table of an image that borrows the remembered palette (left zero) and the
// palette that an image with its own hands on. DibConverter::finish completes
// it in archive order.
struct PreparedDib {
    std::vector<std::uint8_t> bytes;  // `offset` bytes free for the caller, then the DIB
    std::size_t offset = 0;
    std::size_t colours = 0;  // entries of the colour table
    std::uint8_t format = 0;  // of the image as decoded: whether it takes or borrows the remembered palette
};

// The conversion of imageToDib up to the remembered palette. `offset` bytes
// before the DIB stay zero (a BMP file's header fits there).
PreparedDib prepareDib(ImageBuffer image, std::uint64_t memoryCap = kDefaultMemoryCap, std::size_t offset = 0);

// Reads the next image and prepares its DIB; the errors of readImageAsDib.
PreparedDib prepareNextDib(ArchiveReader& reader, std::uint64_t memoryCap, std::size_t offset = 0,
                           ImageHead* headOut = nullptr);

// Builds DIBs for one run of the viewer. It carries the remembered palette
// the viewer's windows show (black at first; overwritten by every image with
// a palette and lent to images that have neither palette nor grayscale bit)
// and the BMP file header of the DIB built last.
class DibConverter {
public:
    explicit DibConverter(std::uint64_t memoryCap = kDefaultMemoryCap) : memoryCap_(memoryCap) {}

    // Reads the next image and converts it. "Read error!" when the reader
    // gives no image; "Can`t process archived raw images!..." for an image
    // with the raw-image tag (tested after the image is read in full).
    std::vector<std::uint8_t> readImageAsDib(ArchiveReader& reader, ImageHead* headOut = nullptr);

    // Converts a decoded image; updates the remembered palette and the file header.
    std::vector<std::uint8_t> imageToDib(ImageBuffer image);

    // Completes a prepared DIB as imageToDib would at this point of the run:
    // lends or takes the remembered palette and sets the file header.
    void finish(PreparedDib& dib);

    const std::array<std::uint8_t, kBmpFileHeaderSize>& fileHeader() const { return fileHeader_; }
    const RememberedPalette& rememberedPalette() const { return remembered_; }

private:
    std::uint64_t memoryCap_;
    RememberedPalette remembered_;
    std::array<std::uint8_t, kBmpFileHeaderSize> fileHeader_{};
};

// The depth conversions, each into a new image in the conversion layout.
ImageBuffer convert2To4(const ImageBuffer& src, std::uint64_t memoryCap = kDefaultMemoryCap);
ImageBuffer convert16To24(const ImageBuffer& src, std::uint64_t memoryCap = kDefaultMemoryCap);
ImageBuffer convert32To24(const ImageBuffer& src, std::uint64_t memoryCap = kDefaultMemoryCap);

}  // namespace tqv
