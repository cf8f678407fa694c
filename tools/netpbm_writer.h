// Netpbm files of images as the viewer shows them: PAM (P7), which keeps
// alpha, and PNM (P5 gray, P6 colour). Files written one after another make
// a multi-image stream, which netpbm's tools and ImageMagick read image by
// image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tqv/tqv.h"

namespace tqv::tool {

enum class NetpbmKind { Pam, Pnm };

// The layout to ask decodeDisplayImage for: Gray8 for grayscale images of
// up to 8 bits (a one-channel file), Rgba8 for 32-bit images in a PAM file
// (which may keep their alpha), Rgb8 otherwise (every pixel opaque, or alpha
// dropped).
DisplayLayout netpbmLayout(const ImageInfo& info, NetpbmKind kind);

// The header of a file of w x h pixels of `depth` bytes (1 gray, 3 RGB, 4
// RGB and alpha; PNM takes 1 and 3).
std::string netpbmHeader(std::size_t w, std::size_t h, unsigned depth, NetpbmKind kind);

// The file of one image (Gray8, Rgb8, Rgba8 or Indexed8). PAM gives
// GRAYSCALE, RGB, or RGB_ALPHA where some pixel is not opaque; PNM drops
// alpha. A Gray8 or Rgb8 image with tight rows is its file's pixels as they
// are: such a file can also be decoded straight after its header.
std::vector<std::uint8_t> writeNetpbm(const DisplayImage& image, NetpbmKind kind);

}  // namespace tqv::tool
