// Netpbm files of images as the viewer shows them: PAM (P7), which keeps
// alpha, and PNM (P5 gray, P6 colour). Files written one after another make
// a multi-image stream, which netpbm's tools and ImageMagick read image by
// image.
#pragma once

#include <cstdint>
#include <vector>

#include "tqv/tqv.h"

namespace tqv::tool {

enum class NetpbmKind { Pam, Pnm };

// The layout to ask decodeDisplayImage for: Gray8 for grayscale images of
// up to 8 bits (a one-channel file), Rgba8 otherwise.
DisplayLayout netpbmLayout(const ImageInfo& info);

// The file of one image (Gray8, Rgb8, Rgba8 or Indexed8). PAM gives
// GRAYSCALE, RGB, or RGB_ALPHA where some pixel is not opaque; PNM drops
// alpha.
std::vector<std::uint8_t> writeNetpbm(const DisplayImage& image, NetpbmKind kind);

}  // namespace tqv::tool
