// The Mode2Filter: turns the codes of a match-coded mode-2 channel into
// samples. An adaptive predictor blends a smooth predictor with a gradient
// predictor over two ladders of five levels each; the level of each stage is
// looked up from a gradient sum in a LevelTable whose thresholds move with the
// prediction errors. One filter per channel: nothing learnt carries over.
// It shares only its name with the mode-2 method (methods/mode2/): it is the
// rebuild step of channels that the match method coded for mode 2.
#pragma once

#include <cstdint>

namespace tqv {

// Codes (in raster order, the first byte a sample) to samples, in place; the
// codes are residuals through the remap table of mode 2 and `level`.
void mode2Filter(std::uint8_t* plane, std::uint32_t width, std::uint32_t height, int level);

// The encoder's mirror: the codes that mode2Filter turns into `samples`.
// `samples` and `codes` may not overlap.
void forwardMode2Filter(const std::uint8_t* samples, std::uint8_t* codes, std::uint32_t width,
                        std::uint32_t height, int level);

}  // namespace tqv
