#include "methods/mode1/mode1_codec.h"

#include <cstddef>
#include <type_traits>

#include "common/assert.h"
#include "methods/mode1/mode1_channel.h"

namespace tqv {
namespace {

using mode1::codeFormed;
using mode1::Evidence;
using mode1::Entry;
using mode1::formContext;
using mode1::formContextAfter;
using mode1::Mode1Channel;
using mode1::prefetchModel;
using mode1::prefetchTraining;
using mode1::train;
using mode1::Mode1Channels;
using mode1::startRow;

// The section's bucket models exist only for a channel with the fast flag.
template <class Ctx>
void openMode1Section(Ctx& ctx) {
    ctx.openSection();
    TQV_ASSERT(ctx.buckets.active());  // mode 1 runs with the fast flag only
}

// Px is std::uint8_t when decoding (samples are written) and const
// std::uint8_t when encoding (samples are read).
template <class Ctx, class Px>
void codePlane(Ctx& ctx, Px* plane, int width, int height) {
    if (width == 0 || height == 0) {
        openMode1Section(ctx);
        ctx.closeSection();
        return;
    }
    Mode1Channels channels(1, width, height, ctx.params.remapLevel, ctx.memoryCap);
    Mode1Channel& ch = channels[0];
    openMode1Section(ctx);
    auto& coder = ctx.coder();
    BucketModelTable& table = ctx.buckets;
    // Each sample's training waits until the next sample's context is formed
    // and its model asked for: training reads and writes only models and
    // bucket models, and forming a context reads only row entries, so every
    // model is read and written in the same order as before.
    Evidence ev;
    bool trains;
    for (int y = 0; y < height; ++y) {
        startRow(ch);
        Px* row = plane + std::size_t(y) * std::size_t(width);
        formContext<0>(ch, 0, nullptr, nullptr);
        for (int x = 0; x < width; ++x) {
            const Entry coded = codeFormed(ch, x, coder, table, Ctx::kDecoding ? 0 : int(row[x]), ev, trains);
            if constexpr (Ctx::kDecoding) row[x] = coded.value;
            if (x + 1 < width) {
                formContextAfter<0>(ch, x + 1, nullptr, nullptr, coded);
                prefetchModel(ch);
            }
            if (trains) train(ch, ev, table);
        }
    }
    ctx.closeSection();
}

struct SlotTransform {
    bool on = false;
    int bias = 0;
    int c1 = 0, c2 = 0, c3 = 0;
};

template <class Ctx, class Px>
void codeImage(Ctx& ctx, Px* out, int width, int height) {
    const int n = ctx.params.channelCount;
    if (n != 3 && n != 4) refuse<Ctx::kDecoding>("mode-1 colour image needs 3 or 4 channels");
    const ChannelPlan& plan = ctx.params.plan;
    int order[4] = {0, 0, 0, 0};
    SlotTransform tf[4];
    unsigned seen = 0;
    for (int k = 0; k < n; ++k) {
        const int f = plan.order[k];
        if (f >= n || (seen >> f & 1)) refuse<Ctx::kDecoding>("mode-1 channel plan slots are not a permutation");
        seen |= 1u << f;
        order[k] = f;
        const PlanEntry& e = plan.entry[f];
        tf[k] = {e.transform, e.bias, e.c1, e.c2, e.c3};
    }
    // The channel of slot 0 has no transform.
    tf[0].on = false;
    if (width == 0 || height == 0) {
        openMode1Section(ctx);
        ctx.closeSection();
        return;
    }
    Mode1Channels channels(n, width, height, ctx.params.remapLevel, ctx.memoryCap);
    Mode1Channel& ch0 = channels[0];
    Mode1Channel& ch1 = channels[1];
    Mode1Channel& ch2 = channels[2];
    Mode1Channel& ch3 = channels[n == 4 ? 3 : 2];
    const int o0 = order[0], o1 = order[1], o2 = order[2], o3 = order[3];
    // Slot 3 adds the three bytes just before its own; for a channel below 3
    // they reach into the previous pixel, and before the first pixel they
    // read as zero.
    const int f3 = o3;

    openMode1Section(ctx);
    auto& coder = ctx.coder();
    BucketModelTable& table = ctx.buckets;
    // The channels share no model: a channel's models and its block of bucket
    // models are read and written by that channel's samples alone. So each
    // sample trains just before its channel codes the next one, with the other
    // channels' samples coded in between while its models are fetched; and the
    // first channel's next context, which depends on nothing but its own rows,
    // is formed as soon as its sample is known. Every model still sees the same
    // reads and writes in the same order.
    Evidence ev[4] = {};
    bool trains[4] = {false, false, false, false};
    auto trainPending = [&](Mode1Channel& ch, int k) {
        if (trains[k]) train(ch, ev[k], table);
    };
    Px* px = out;
    for (int y = 0; y < height; ++y) {
        for (int k = 0; k < n; ++k) startRow(channels[k]);
        formContext<0>(ch0, 0, nullptr, nullptr);
        prefetchModel(ch0);
        for (int x = 0; x < width; ++x, px += n) {
            // Slot 0 (its training of the previous pixel is done).
            const Entry coded0 = codeFormed(ch0, x, coder, table, Ctx::kDecoding ? 0 : int(px[o0]), ev[0], trains[0]);
            if constexpr (Ctx::kDecoding) px[o0] = coded0.value;
            // The next channel's model is asked for first: it is needed
            // soonest.
            formContextAfter<1>(ch1, x, &ch0, nullptr, coded0);
            prefetchModel(ch1);
            if (trains[0]) prefetchTraining(ch0, ev[0]);
            if (x + 1 < width) {
                formContextAfter<0>(ch0, x + 1, nullptr, nullptr, coded0);
                prefetchModel(ch0);
            }
            trainPending(ch1, 1);
            // Slot 1.
            const int add1 = tf[1].on ? px[o0] + tf[1].bias : 0;
            const Entry coded1 =
                codeFormed(ch1, x, coder, table, Ctx::kDecoding ? 0 : (px[o1] - add1) & 255, ev[1], trains[1]);
            if constexpr (Ctx::kDecoding) px[o1] = std::uint8_t(coded1.value + add1);
            formContextAfter<2>(ch2, x, &ch1, &ch0, coded1);
            prefetchModel(ch2);
            if (trains[1]) prefetchTraining(ch1, ev[1]);
            trainPending(ch2, 2);
            trainPending(ch0, 0);
            trains[0] = false;
            // Slot 2.
            const int add2 = tf[2].on ? tf[2].bias + ((px[o0] * tf[2].c1 + px[o1] * tf[2].c2 + 40) >> 7) : 0;
            const Entry coded2 =
                codeFormed(ch2, x, coder, table, Ctx::kDecoding ? 0 : (px[o2] - add2) & 255, ev[2], trains[2]);
            if constexpr (Ctx::kDecoding) px[o2] = std::uint8_t(coded2.value + add2);
            if (n == 4) {
                if (trains[2]) prefetchTraining(ch2, ev[2]);
                formContextAfter<2>(ch3, x, &ch2, &ch1, coded2);
                prefetchModel(ch3);
                trainPending(ch3, 3);
                int add3 = 0;
                if (tf[3].on) {
                    const bool first = px == out;
                    auto before = [&](int j) -> int { return (f3 >= j || !first) ? px[f3 - j] : 0; };
                    add3 = tf[3].bias + ((before(3) * tf[3].c1 + before(2) * tf[3].c2 + before(1) * tf[3].c3 + 64) >> 7);
                }
                const Entry coded3 =
                    codeFormed(ch3, x, coder, table, Ctx::kDecoding ? 0 : (px[o3] - add3) & 255, ev[3], trains[3]);
                if constexpr (Ctx::kDecoding) px[o3] = std::uint8_t(coded3.value + add3);
                if (trains[3]) prefetchTraining(ch3, ev[3]);
            } else if (trains[2]) {
                prefetchTraining(ch2, ev[2]);
            }
        }
    }
    // What the last samples would teach reaches no further sample.
    ctx.closeSection();
}

}  // namespace

void decodeMode1Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height) {
    codePlane(ctx, plane, width, height);
}

void decodeMode1Image(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height) {
    codeImage(ctx, pixels, width, height);
}

void encodeMode1Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height) {
    codePlane(ctx, plane, width, height);
}

void encodeMode1Image(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height) {
    codeImage(ctx, pixels, width, height);
}

}  // namespace tqv
