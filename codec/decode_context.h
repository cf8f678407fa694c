// Everything one payload decode needs that outlives a single call: the bit
// reader, the range coder with its one open section, the bucket models of a
// fast channel's section and the decoder parameters with the channel plan.
// One context per decode, so images decode in parallel.
//
// EncodeContext is its mirror for the encoders; the codecs are written as
// templates over the context (Ctx::Coder is RangeDecoder or RangeEncoder).
#pragma once

#include <cstdint>
#include <vector>

#include "common/kernels.h"
#include "common/tqv_error.h"
#include "entropy/adaptive_models.h"
#include "entropy/bit_reader.h"
#include "entropy/bit_writer.h"
#include "entropy/range_decoder.h"
#include "entropy/range_encoder.h"

namespace tqv {

struct PlanEntry {
    std::uint8_t slot = 0;       // place in reconstruction order, 0..3
    std::uint8_t mode = 0;       // channel mode 0..3
    bool fast = false;           // predictive decoders instead of the context model
    bool transform = false;      // inter-channel transform with bias and coefficients
    std::uint8_t bias = 0;       // K
    int c1 = 0, c2 = 0, c3 = 0;  // weights in 128ths, -64..191
};

struct ChannelPlan {
    PlanEntry entry[4];
    std::uint8_t order[4] = {0, 1, 2, 3};  // order[slot] = channel
};

struct DecodeParams {
    int channelCount = 1;   // (bpp + 7) / 8
    int channelMode = 0;    // of the channel (or image) being decoded
    bool fastFlag = false;  // of the channel (or image) being decoded
    bool modelFlag = false; // flags byte 0x04
    int remapLevel = 0;     // L, 0..15
    bool hasPlan = false;
    ChannelPlan plan;
};

struct DecodeContext {
    using Coder = RangeDecoder;
    static constexpr bool kDecoding = true;

    BitReader reader;
    RangeDecoder range;
    BucketModelTable buckets;
    DecodeParams params;
    std::uint64_t memoryCap = kDefaultMemoryCap;
    // The kernels beyond the compiled-in ones that this decode may use.
    CpuFeatures cpu = CpuFeatures::detect();

    Coder& coder() { return range; }

    // Opens a range-coded section at the reader's cursor; with the fast flag
    // the bucket models are set up fresh for the channel mode.
    void openSection() {
        if (params.fastFlag) buckets.setUp(params.channelMode);
        range.start(reader);
    }
    void closeSection() {
        range.finish();
        if (params.fastFlag) buckets.release();
    }
};

struct EncodeContext {
    using Coder = RangeEncoder;
    static constexpr bool kDecoding = false;

    explicit EncodeContext(std::vector<std::uint8_t>& out) : writer(out) {}

    BitWriter writer;
    RangeEncoder range;
    BucketModelTable buckets;
    DecodeParams params;
    std::uint64_t memoryCap = kDefaultMemoryCap;
    CpuFeatures cpu = CpuFeatures::detect();

    Coder& coder() { return range; }

    void openSection() {
        if (params.fastFlag) buckets.setUp(params.channelMode);
        range.start(writer);
    }
    void closeSection() {
        range.finish();
        if (params.fastFlag) buckets.release();
    }
};

}  // namespace tqv
