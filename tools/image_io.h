// Reading the images that `tqv pack` takes (BMP, PNG, PGM/PPM) into the
// archive's own image layout, and writing decoded images as PNG.
//
// The layout is the archive's packed one: pixels below 8 bits packed from the
// top bits of each byte, palettes as blue, green, red triples, colour pixels
// in the byte order the viewer's bitmaps use (blue, green, red, then the
// fourth byte, which PNG calls alpha).
//
// The readers trust no field of a file: before the pixel area is allocated
// its size is checked against the memory cap (else "Out of memory!") and,
// where the source's size is known, against the bytes that can hold it; rows
// are read one at a time, and where the source's size is not known (a pipe)
// or does not tell (PNG's compressed rows) the pixel area grows with the rows
// that arrive, so a header that promises more than the file holds costs
// little memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/input_source.h"
#include "tqv/tqv.h"

namespace tqv::tool {

// A picture of the given size with its pixel area (and palette) zero-filled.
Picture makePicture(std::uint16_t width, std::uint16_t height, int bpp, bool palette);

// Guesses the format from the first bytes and reads the image. Throws
// InputError: BadInput with a one-line reason ("PNG with 16 bits per channel
// is not supported"), ReadFailed, or OutOfMemory when the image needs more
// than memoryCap bytes.
// With reduceDepth, PNG images of 16 bits per channel and PGM/PPM images of
// more than 8 bits per sample are taken with each sample reduced to its
// high byte (lossy; *reduced is then set) instead of refused.
Picture readImage(ByteSource& source, std::uint64_t memoryCap, bool reduceDepth = false, bool* reduced = nullptr);
Picture readImageBytes(const std::vector<std::uint8_t>& bytes, std::uint64_t memoryCap = std::uint64_t(4) << 30);

// The smallest layout that holds an image as the viewer shows it: Indexed8
// for 8 bits or fewer (Gray8 for grayscale images without a palette),
// Rgba8 for 32 bits, Rgb8 otherwise.
DisplayLayout naturalLayout(const ImageInfo& info);

// PNG of an image as the viewer shows it: Rgba8 as RGBA, or as RGB where
// every pixel is opaque; Rgb8 as RGB; Gray8 as 8-bit gray; Indexed8 with its
// palette, at the smallest PNG depth that holds its entries. Throws
// InputError for an image without pixels.
std::vector<std::uint8_t> writePng(const DisplayImage& image);

// The PNG that extraction writes for an archive holding `picture` alone.
std::vector<std::uint8_t> pictureAsPng(const Picture& picture);

}  // namespace tqv::tool
