// Pictures for the public interface's tests and benchmarks: 24-bit gradients
// with a little noise, which every method codes smaller than stored and none
// codes to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tqv/tqv.h"

namespace tqv::fixtures {

// A w x h gradient; `seed` varies the noise, so that pictures made with
// different seeds differ.
inline tqv::Picture noisyGradient(int w, int h, std::uint32_t seed) {
    tqv::Picture p;
    p.width = std::uint16_t(w);
    p.height = std::uint16_t(h);
    p.bitsPerPixel = 24;
    p.stride = tqv::pictureStride(p.width, 24);
    p.pixels.resize(std::size_t(p.stride) * std::size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) {
            seed = seed * 1103515245u + 12345u;
            p.pixels[std::size_t(y) * p.stride + std::size_t(x)] = std::uint8_t(x + 2 * y + (seed >> 30));
        }
    return p;
}

// `count` such pictures, with the seeds 1, 2, ...
inline std::vector<tqv::Picture> noisyGradients(std::size_t count, int w, int h) {
    std::vector<tqv::Picture> pictures;
    for (std::size_t i = 0; i < count; ++i) pictures.push_back(noisyGradient(w, h, std::uint32_t(i + 1)));
    return pictures;
}

}  // namespace tqv::fixtures
