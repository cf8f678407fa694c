// The per-sample model of the mode-2 method, shared by its decoder and its
// encoder: predictSample forms a sample's prediction and the contexts its
// residual is coded in from the records around it, learnSample trains the
// float weights once the sample is known. The state they work on, and its
// updates after each sample, are in mode2_channel.h.
#pragma once

#include "methods/mode2/mode2_channel.h"

namespace tqv::mode2 {

// Kinds of sample step: the plane, and colour positions by their order.
enum Kind { kPlane = 0, kColour0 = 1, kColour1 = 2, kColour23 = 3 };

// The prediction of the sample at the channel's column: the float blends,
// the bias cascade and the coding contexts. O and Q are the channels a
// colour sample also reads (unused in a plane), A the cross-channel
// accumulators. Returns the sample prediction P (0..255).
template <int kKind>
int predictSample(Mode2Channel& ch, const Mode2Channel* O, const Mode2Channel* Q, const CrossActivity& A,
                  const FloatTables& ft);
extern template int predictSample<kPlane>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*,
                                          const CrossActivity&, const FloatTables&);
extern template int predictSample<kColour0>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*,
                                            const CrossActivity&, const FloatTables&);
extern template int predictSample<kColour1>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*,
                                            const CrossActivity&, const FloatTables&);
extern template int predictSample<kColour23>(Mode2Channel&, const Mode2Channel*, const Mode2Channel*,
                                             const CrossActivity&, const FloatTables&);

// Trains the sample's slot and its west neighbour's on the sample
// (s16 = 16 * sample), after predictSample.
void learnSample(Mode2Channel& ch, Real s16, const FloatTables& ft);

}  // namespace tqv::mode2
