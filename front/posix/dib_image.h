// Reading the viewer's packed DIBs on desktops that do not take DIBs
// directly: pixels as 32-bit BGRA rows for a texture, and the BMP and PNG
// files that the clipboard offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tqv::front {

// What the header of a packed DIB says about its pixel rows.
struct DibLayout {
    int width = 0;
    int height = 0;          // rows, always positive
    bool topDown = false;    // negative biHeight: first row is the top one
    int bitCount = 0;
    std::size_t colourTable = 0;  // offset of the colour table
    int colours = 0;              // entries in it (2^bitCount up to 8 bits, else none)
    std::size_t bits = 0;         // offset of the first row
    std::size_t rowBytes = 0;     // row length, padded to 4 bytes
};

// False when the block is too short for a header or the header describes
// no drawable picture (bad size, planes, compression or bit count).
bool readDibLayout(const std::vector<std::uint8_t>& dib, DibLayout& layout);

struct BgraImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // top row first, 4 bytes per pixel: B, G, R, 255
};

// The DIB's pixels, top row first. A picture larger than maxWidth x maxHeight
// is reduced on the way by averaging the source pixels each target pixel
// covers (per direction: never enlarged). Bytes missing at the end of the
// block read as zero. Empty when the DIB cannot be read.
BgraImage dibToBgra(const std::vector<std::uint8_t>& dib, int maxWidth, int maxHeight);

// The BMP file: the 14-byte file header followed by the DIB. Empty when the
// DIB cannot be read.
std::vector<std::uint8_t> bmpFileFromDib(const std::vector<std::uint8_t>& dib);

// The DIB's pixels as a PNG file, 8-bit RGB: the picture as the viewer shows
// it (colour-table pixels through the table). Empty when the DIB cannot be
// read, has no pixels (PNG has no empty pictures) or the build has no PNG
// library.
std::vector<std::uint8_t> pngFileFromDib(const std::vector<std::uint8_t>& dib);

}  // namespace tqv::front
