/*
 * Takes the channels of a planned image in slot order through one plane buffer, choosing coder and
 * plane step from the plan entry and the model flag. Decoding runs the coder, then the plane step,
 * then assembly into the pixels; encoding runs the forward forms in reverse. The plane is carried
 * from channel to channel, since one without coded data builds on what the previous left there,
 * and the encoder models this in `previous`.
 */
#include "payload/channel_driver.h"

#include <algorithm>
#include <vector>

#include "methods/contextmodel/contextmodel_codec.h"
#include "methods/match/match_codec.h"
#include "methods/mode1/mode1_codec.h"
#include "methods/mode2/mode2_codec.h"
#include "rebuild/channel_assembly.h"
#include "rebuild/mode2_filter.h"
#include "codec/remap_tables.h"
#include "payload/route.h"

namespace tqv {

void decodeChannels(DecodeContext& ctx, ImageBuffer& image, std::uint8_t* plane) {
    DecodeParams& p = ctx.params;
    const std::uint16_t w = image.width, h = image.height;
    // Widened before multiplying, because both factors promote to int and 65535 x 65535 does not
    // fit in 32 bits.
    const std::size_t n = std::size_t(w) * h;
    for (int j = 0; j < p.channelCount; ++j) {
        // j is the slot and F the channel in it: with order 1, 0, 2 the first pass works on
        // channel 1 and its entry[1].
        const int F = p.plan.order[j];
        const PlanEntry& e = p.plan.entry[F];
        p.channelMode = e.mode;
        p.fastFlag = e.fast;
        const Coding coding = codingOf(p.modelFlag, e);
        switch (coding) {
        case Coding::ContextModel: decodeContextModel(ctx, plane, w, h, 8); break;
        case Coding::Match: decodeMatchStream(ctx, w, n, plane); break;
        case Coding::Mode1: decodeMode1Plane(ctx, plane, w, h); break;
        case Coding::Mode2: decodeMode2Plane(ctx, plane, w, h); break;
        case Coding::Nothing: break;  // the plane still holds the previous channel's samples
        }
        // Runs in place and also after Coding::Nothing, so a repeated plane can be remapped once
        // more, and the next channel inherits the plane as it stands after this step.
        switch (planeStepOf(coding, e)) {
        case PlaneStep::Remap: remapPlane(plane, n, p.remapLevel); break;
        case PlaneStep::InverseMed: inverseMed(plane, w, h, p.remapLevel); break;
        case PlaneStep::Filter: mode2Filter(plane, w, h, p.remapLevel); break;
        case PlaneStep::None: break;
        }
        assembleChannel(image.pixels.data(), n, p.channelCount, plane, F, p.plan);
    }
}

void encodeChannels(EncodeContext& ctx, const ImageBuffer& image) {
    DecodeParams& p = ctx.params;
    const std::uint16_t w = image.width, h = image.height;
    const std::size_t n = std::size_t(w) * h;
    const int cc = p.channelCount;
    // What the decoder's plane holds when a channel's decoding begins: the
    // previous channel's samples, or zeros before the first.
    std::vector<std::uint8_t> previous(n, 0), samples(n), codes(n);
    for (int j = 0; j < cc; ++j) {
        const int F = p.plan.order[j];
        const PlanEntry& e = p.plan.entry[F];
        p.channelMode = e.mode;
        p.fastFlag = e.fast;
        forwardTransform(image.pixels.data(), n, cc, samples.data(), F, p.plan);
        if (!assembleWrites(e)) {
            // Nothing is written into this channel: it keeps the cleared
            // pixel area. Its plane is still decoded (and passed on).
            for (std::size_t i = 0; i < n; ++i)
                if (samples[i] != 0)
                    refuseToEncode("a transform in slot 0 leaves its channel unwritten; the channel is not all zero");
        }
        const Coding coding = codingOf(p.modelFlag, e);
        const PlaneStep step = planeStepOf(coding, e);
        if (coding == Coding::Nothing) {
            std::vector<std::uint8_t> repeated = previous;
            if (step == PlaneStep::Remap) remapPlane(repeated.data(), n, p.remapLevel);
            // An unwritten channel skips the comparison, as its pixels do not depend on the plane.
            if (assembleWrites(e) && repeated != samples)
                refuseToEncode("a channel without coded data does not repeat the previous channel's plane");
            // Takes the repeated plane, not `samples`: it is what the decoder holds now, and the
            // two may differ where the comparison was skipped.
            previous.swap(repeated);
            continue;
        }
        // The forward form of the plane step: what the method codes.
        const std::uint8_t* coded = codes.data();
        // The coded form goes into `codes` so that `samples` survives for the next channel; the
        // remap works in place and therefore needs a copy first.
        switch (step) {
        case PlaneStep::Remap:
            codes = samples;
            forwardRemapPlane(codes.data(), n, p.remapLevel);
            break;
        case PlaneStep::InverseMed: forwardMed(samples.data(), codes.data(), w, h, p.remapLevel); break;
        case PlaneStep::Filter: forwardMode2Filter(samples.data(), codes.data(), w, h, p.remapLevel); break;
        case PlaneStep::None: coded = samples.data(); break;
        }
        switch (coding) {
        case Coding::ContextModel: encodeContextModel(ctx, coded, w, h, 8); break;
        case Coding::Match: encodeMatchStream(ctx, w, n, coded); break;
        case Coding::Mode1: encodeMode1Plane(ctx, coded, w, h); break;
        case Coding::Mode2: encodeMode2Plane(ctx, coded, w, h); break;
        case Coding::Nothing: break;
        }
        // Must follow the coder, since `coded` may point into `samples`. The old plane swapped in
        // is overwritten by the next forwardTransform.
        previous.swap(samples);
    }
}

}  // namespace tqv
