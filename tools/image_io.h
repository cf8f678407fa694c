// Reading the images that `tqv pack` takes (BMP, PNG, PGM/PPM) into the
// archive's own image layout, and writing decoded images as PNG.
//
// The layout is the archive's packed one: pixels below 8 bits packed from the
// top bits of each byte, palettes as blue, green, red triples, colour pixels
// in the byte order the viewer's bitmaps use (blue, green, red, then the
// fourth byte, which PNG calls alpha).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tqv/tqv.h"

namespace tqv::tool {

// Thrown with a one-line reason ("PNG with 16 bits per channel is not supported").
struct InputError {
    std::string message;
};

// A picture of the given size with its pixel area (and palette) zero-filled.
Picture makePicture(std::uint16_t width, std::uint16_t height, int bpp, bool palette);

// Guesses the format from the first bytes and reads the image.
Picture readImageFile(const std::vector<std::uint8_t>& bytes);

Picture readBmp(const std::vector<std::uint8_t>& bytes);
Picture readPng(const std::vector<std::uint8_t>& bytes);
Picture readPnm(const std::vector<std::uint8_t>& bytes);

// PNG of an image as decoded from an archive: palettes stay palettes, gray
// images gray (depths other than 1, 2, 4, 8 widened to 8-bit levels), 15 and
// 16 bits widen from 5-5-5 to RGB, 24 bits RGB, 32 bits RGBA.
std::vector<std::uint8_t> writePng(const Picture& image);

}  // namespace tqv::tool
