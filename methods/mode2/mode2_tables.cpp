// The float tables of a decode: a plane's as the constants give them; a
// colour channel's with the fixed weights of terms 16..27 added to those of
// terms 0..11 and then zero, and one learning rate for terms 16..27.
#include <cstring>

#include "methods/mode2/mode2_tables.h"

namespace tqv::mode2 {

FloatTables FloatTables::forPlane() {
    FloatTables t;
    std::memcpy(t.fixedWeights, kFixedWeights, sizeof t.fixedWeights);
    std::memcpy(t.learningRates, kLearningRates, sizeof t.learningRates);
    std::memcpy(t.neighbourBlend, kNeighbourBlend, sizeof t.neighbourBlend);
    return t;
}

FloatTables FloatTables::forColour() {
    FloatTables t = forPlane();
    for (int k = 0; k < 12; ++k) t.fixedWeights[k] = t.fixedWeights[k] + t.fixedWeights[k + 16];
    for (int k = 16; k < kTerms; ++k) {
        t.fixedWeights[k] = 0.0f;
        t.learningRates[k] = 0.0024f;
    }
    return t;
}

}  // namespace tqv::mode2
