// The constants of the mode-2 method: the float weights and learning rates
// of the linear prediction and the blend gains of the neighbouring slots;
// the thresholds of the weight context, of the level and activity classes
// and of the bias stages; and how many samples a bias cell keeps each shift.
// FloatTables (mode2_channel.h) holds the float ones for one decode.
#pragma once

#include <cstdint>

#include "methods/mode2/mode2_channel.h"

namespace tqv::mode2 {

// The fixed blend, the learning rates of the slots' weights, and the gains
// of the six neighbouring slots (W, NE, NEE, WW, N, NN) for each quietest
// direction.
inline constexpr float kFixedWeights[kTerms] = {-0.05f, -0.07f, 0.3f,  0.18f, -0.03f, 0.04f, 0.06f, -0.01f, 0.06f, 0.16f,
                                                0.0f,   -0.01f, -0.1f, -0.02f, 0.05f, 0.05f, 0.06f, 0.0f,   0.04f, 0.02f,
                                                0.04f,  0.02f,  0.04f, 0.05f,  0.07f, 0.0f,  0.03f, 0.02f};
inline constexpr float kLearningRates[kTerms] = {0.0108f, 0.0069f, 0.0054f, 0.0052f, 0.0042f, 0.0042f, 0.0042f,
                                                 0.0039f, 0.0035f, 0.0035f, 0.0028f, 0.0028f, 0.0027f, 0.0026f,
                                                 0.0026f, 0.0024f, 0.0023f, 0.0023f, 0.0022f, 0.0021f, 0.0019f,
                                                 0.0019f, 0.0017f, 0.0017f, 0.0015f, 0.0015f, 0.0011f, 0.0009f};
inline constexpr float kNeighbourBlend[4][6] = {{0.4f, 0.1f, 0.15f, 0.23f, 0.04f, 0.03f},
                                                {0.26f, 0.23f, 0.13f, 0.12f, 0.15f, 0.12f},
                                                {0.27f, 0.22f, 0.26f, 0.08f, 0.12f, 0.05f},
                                                {0.3f, 0.14f, 0.08f, 0.22f, 0.18f, 0.09f}};

// The weight context's thresholds, by the ratio class of the west and
// north activities.
inline constexpr int kRatioThresholds[6][13] = {
    {6, 14, 28, 4, 8, 26, 4096, 6144, 13056, 10240, 14336, 26624, 36864},
    {4, 15, 42, 1, 8, 19, 2560, 6912, 11264, 10240, 28672, 71680, 139264},
    {5, 14, 21, 4, 9, 25, 3840, 8448, 12032, 16384, 26624, 43008, 83968},
    {6, 11, 20, 5, 11, 23, 2816, 5888, 10496, 22528, 32768, 51200, 131072},
    {0, 11, 30, 7, 13, 22, 4352, 8448, 14848, 16384, 38912, 57344, 94208},
    {7, 10, 31, -1, 11, 21, -256, 1024, 5888, -2048, -2048, -2048, 145408},
};

// The level classes of a prediction, the activity classes of the magnitude
// sum, and the small errors a bias cell takes at each shift before the next.
inline constexpr int kLevelThresholds[15] = {17, 20, 27, 37, 49, 70, 93, 124, 157, 191, 205, 228, 235, 236, 237};
inline constexpr int kActivityThresholds[15] = {4, 6, 8, 11, 14, 17, 21, 25, 30, 37, 45, 55, 67, 87, 120};
inline constexpr std::uint8_t kShiftCounts[9] = {0, 0, 0, 0, 0, 2, 7, 46, 197};

// Bias-stage thresholds: activity t1..t3 and prediction u1..u3, for a plane
// and for a colour channel.
struct StageThresholds {
    int t[3];
    int u[3];
};
inline constexpr StageThresholds kPlaneStages[5] = {{{240, 400, 752}, {288, 720, 3536}},
                                                    {{11, 24, 39}, {240, 1024, 2400}},
                                                    {{13, 25, 58}, {688, 1216, 2464}},
                                                    {{9, 19, 37}, {592, 1568, 2896}},
                                                    {{10, 21, 39}, {368, 1952, 3056}}};
inline constexpr StageThresholds kColourStages[5] = {{{240, 400, 752}, {288, 720, 3536}},
                                                     {{10, 24, 55}, {144, 1056, 2256}},
                                                     {{4, 12, 33}, {640, 1280, 2576}},
                                                     {{9, 19, 37}, {592, 1568, 2896}},
                                                     {{10, 21, 39}, {368, 1952, 3056}}};

}  // namespace tqv::mode2
