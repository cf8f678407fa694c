// Channel reconstruction through the plane buffer: a channel's codes are
// gathered from the interleaved pixel area into a plane of width x height
// bytes, turned into samples there (remap, inverse median edge prediction)
// and written back into their channel, as they are or through the
// inter-channel transform (a bias plus a weighted sum of channels rebuilt
// earlier). All sample arithmetic is on bytes, modulo 256.
//
// The forward operations are the encoder's mirror: for any image and any
// valid plan, forward then inverse gives the image back.
//
// The pixel area of an image with a plan holds width x height pixels of
// `channels` bytes each with no gaps between rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/decode_context.h"

namespace tqv {

// plane[i] = byte F of pixel i, for the `count` pixels of the area.
void copyChannelToPlane(const std::uint8_t* pixels, std::size_t count, int channels, std::uint8_t* plane, int F);
// byte F of pixel i = plane[i].
void copyPlaneToChannel(std::uint8_t* pixels, std::size_t count, int channels, const std::uint8_t* plane, int F);

// Mode 0: codes to sample values through the remap table of level L (L = 0
// leaves the plane untouched).
void remapPlane(std::uint8_t* plane, std::size_t count, int level);

// Mode 1: codes to samples, undoing the median edge prediction in raster
// order. The first byte is a sample, not a code.
void inverseMed(std::uint8_t* plane, std::uint32_t width, std::uint32_t height, int level);

// The median edge detector of LOCO-I: a left, b above, c above left.
inline int medPredict(int a, int b, int c) {
    const int mx = a > b ? a : b;
    const int mn = a > b ? b : a;
    if (c >= mx) return mn;
    if (c <= mn) return mx;
    return a + b - c;
}

// The transform's prediction for byte F of the pixel starting at `pixel`
// (bias excluded), from bytes already rebuilt; `pixelIndex` is the pixel's
// number. For slot 3 the three bytes standing just before byte F are used,
// whatever their slots; with F < 3 they reach into the previous pixel, and
// for the first pixel the bytes before the pixel area read as zero.
inline int transformPrediction(const PlanEntry& e, const ChannelPlan& plan, const std::uint8_t* pixel,
                               std::size_t pixelIndex, int F) {
    switch (e.slot) {
    case 1:
        return pixel[plan.order[0]];
    case 2:
        return (e.c1 * pixel[plan.order[0]] + e.c2 * pixel[plan.order[1]] + 40) >> 7;
    case 3: {
        const std::ptrdiff_t at = std::ptrdiff_t(pixelIndex) * 4 + F;  // slot 3 exists only with 4 channels
        auto before = [&](int j) -> int { return at - j >= 0 ? pixel[F - j] : 0; };
        return (e.c1 * before(3) + e.c2 * before(2) + e.c3 * before(1) + 63) >> 7;
    }
    default:
        return 0;
    }
}

// Writes the plane into channel F: a plain copy without the transform flag;
// with it, plane + bias + prediction for slots 1 to 3, and nothing at all for
// slot 0 (the channel keeps the bytes its decoder left).
void assembleChannel(std::uint8_t* pixels, std::size_t count, int channels, const std::uint8_t* plane, int F,
                     const ChannelPlan& plan);

// The rebuild after a whole-image decoder has left codes in every channel:
// in slot order, each channel with a transform flag, a mode other than 0 or a
// remap level goes through the plane (remap for mode 0, inverseMed for mode
// 1, nothing for modes 2 and 3) and is assembled. Sets params.channelMode.
// Most plans are rebuilt in one pass over the pixel area without the plane;
// `plane` is made width x height bytes only for those that need it.
void rebuildChannels(DecodeParams& params, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& plane);

// ---- Encoder side ----------------------------------------------------------

// Sample values to mode-0 codes (the inverse of remapPlane).
void forwardRemapPlane(std::uint8_t* plane, std::size_t count, int level);

// Samples to mode-1 codes: the median edge prediction residual of every
// sample, through the inverse of the level's residual remap table. `samples`
// and `codes` may not overlap.
void forwardMed(const std::uint8_t* samples, std::uint8_t* codes, std::uint32_t width, std::uint32_t height,
                int level);

// The plane that assembleChannel turns into channel F of the (final) image:
// channel F itself without the transform flag, channel F minus bias and
// prediction with it. For slot 0 with the transform flag assembleChannel
// writes nothing, so the plane is the channel itself and it must also be the
// channel's decoded codes (see planeNeedsNoCodes).
void forwardTransform(const std::uint8_t* pixels, std::size_t count, int channels, std::uint8_t* plane, int F,
                      const ChannelPlan& plan);

// The inverse of rebuildChannels: the codes (into `codes`, an area like
// `pixels`) from which the rebuild gives `pixels` back.
void forwardChannels(const DecodeParams& params, const std::uint8_t* pixels, std::uint8_t* codes,
                     std::uint32_t width, std::uint32_t height);

// True when channel F is written back by assembleChannel (every case but a
// transform flag in slot 0).
inline bool assembleWrites(const PlanEntry& e) { return !(e.transform && e.slot == 0); }

// The remap level the encoder uses for a set of sample planes, each with its
// channel mode (0: values, 1: median residuals, others ignored): the largest L
// in 1..15 whose lattice holds every value (mode 0: L, L + s, ... and 255;
// modes 1: residuals on multiples of s), otherwise 0.
struct LatticePlane {
    const std::uint8_t* samples;
    std::uint32_t width, height;
    int mode;
};
int chooseRemapLevel(const LatticePlane* planes, int count);

}  // namespace tqv
