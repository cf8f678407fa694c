// The mode-2 method, written once over the coder: the decode instantiation
// searches the models for the symbol, the encode instantiation codes the
// symbol it is given; every model update in between is shared code. This
// file holds the sample steps and the loops over a plane and over a colour
// image; the model is in mode2_model.cpp, the channel state in
// mode2_channel.cpp, the constants in mode2_tables.h and the kernels in
// mode2_kernels*.
#include "methods/mode2/mode2_codec.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/float_mode.h"
#include "methods/mode2/mode2_channel.h"
#include "methods/mode2/mode2_model.h"

namespace tqv {
namespace mode2 {
namespace {

// The three frequencies split [0, total) into consecutive intervals, and both directions narrow
// the coder to the interval of t. With frequencies 5, 3 and 2, a target of 6 lies in [5, 8), so t
// is 1, lo is 5 and the width is 3. The model changes only after coder.update, so encoder and
// decoder code each symbol with the same frequencies.
template <class Coder>
int codeTernary(Coder& coder, TernaryModel& mdl, int t) {
    const std::uint32_t f0 = mdl.f[0], f1 = mdl.f[1], f2 = mdl.f[2];
    const std::uint32_t total = f0 + f1 + f2;
    if constexpr (Coder::kDecoding) {
        const std::uint32_t v = coder.target(total);
        t = v < f0 ? 0 : v < f0 + f1 ? 1 : 2;
    }
    const std::uint32_t lo = t == 0 ? 0 : t == 1 ? f0 : f0 + f1;
    coder.update(lo, mdl.f[t], total);
    // The limit is tested before the increment, so a count above 16384 is rescaled first and the
    // 16-bit field has room for inc.
    if (mdl.f[t] > 16384) rescaleTernary(mdl);
    mdl.f[t] = std::uint16_t(mdl.f[t] + mdl.inc);
    return t;
}

// decodeIndex and its mirror: the code n of the sample's residual, through
// the ternary model of `context` and, for a non-zero symbol, a bucket value.
template <class Coder>
int codeIndex(Coder& coder, BucketModelTable& buckets, Mode2Channel& ch, int context, int n) {
    // Zero stands alone, odd codes become symbol 1 and even ones symbol 2; the rest goes into u.
    // Code 5 gives t = 1 and u = 2, code 6 gives t = 2 and u = 2, and t + 2 * u restores both.
    // When decoding, n arrives as 0 and codeTernary replaces the t made from it.
    int t = n == 0 ? 0 : (n & 1) ? 1 : 2;
    t = codeTernary(coder, ch.ternaryModels[std::size_t(context)], t);
    if (t == 0) return 0;
    BucketModel& bm = buckets[t == 1 ? ch.magnitudeContextOdd : ch.magnitudeContextEven];
    const int u = codeValue(coder, bm, buckets.params(), (n - 1) >> 1);
    const int code = t + 2 * u;
    // The code indexes the remap table in the callers, so a larger bucket value must stop here,
    // before that lookup.
    if (code > 255) throwReadError("mode-2 residual code beyond the remap table");
    return code;
}

// The sample step of every sample except those of a plane's first row.
template <int kKind, class Coder>
int sampleStep(Coder& coder, BucketModelTable& buckets, Mode2Channel& ch, const Mode2Channel* O,
               const Mode2Channel* Q, const CrossActivity& A, const FloatTables& ft, int sample) {
    const int P = predictSample<kKind>(ch, O, Q, A, ft);
    int n = 0;
    // The difference is taken modulo 256, so a sample of 250 predicted as 3 looks up 247, and one
    // of 3 predicted as 250 looks up 9.
    if constexpr (!Coder::kDecoding) n = ch.tables.inverse()[(sample - P) & 255];
    n = codeIndex(coder, buckets, ch, ch.codingContext, n);
    // The encoder also rebuilds s from the code instead of keeping its input, so both directions
    // train on the same value.
    const int s = (P + ch.tables.remap()[n]) & 255;
    // Unlike s, the residual is not wrapped: with P = 250 and a remapped step of 10, s is 4 and r
    // is -246.
    const int r = s - P;
    completeRecord(ch, s, r);
    learnSample(ch, float(16 * s), ft);
    ch.slotRow(ch.slotRowCurrent)[ch.slotCursor] = std::int16_t(ch.currentSlot);
    updateBias(ch, 16 * s);
    advanceColumn(ch);
    trainModels(ch, n, r, buckets);
    return s;
}

// The first row of a plane: left prediction with contexts of its own.
template <class Coder>
int firstRowSample(Coder& coder, BucketModelTable& buckets, Mode2Channel& ch, int sample) {
    const int ctx0 = firstRowContext(ch);
    PixelRecord* C = ch.pos[0];
    // Records hold samples times 16, so the shift returns to sample units. In column 0 this reads
    // the record in the left margin.
    const int lv = C[-1].value16 >> 4;
    int n = 0;
    if constexpr (!Coder::kDecoding) n = ch.tables.inverse()[(sample - lv) & 255];
    n = codeIndex(coder, buckets, ch, ctx0, n);
    const int s = (ch.tables.remap()[n] + lv) & 255;
    PixelRecord& r = C[0];
    // The record is filled by hand because this path skips the predictor, bias and weight updates
    // of sampleStep; the rows below read these fields as their neighbours. With 100 on the left
    // and s = 97, err is -48, absErr 48 and gradW 24.
    r.value16 = r.diff16 = std::int16_t(16 * s);
    const int err = r.value16 - C[-1].value16;
    r.err = std::int16_t(err);
    r.absErr = std::int16_t(absi(err));
    r.gradNE = r.gradNW = r.gradN = r.absErr;
    r.gradW = std::int16_t(r.absErr >> 1);
    r.mag = 2;
    // Gives 2 for a negative error, 1 for zero and 0 for a positive one.
    r.sign = std::uint8_t((err < 0) + (err < 1));
    ch.pos[0] += 1;
    return s;
}

// Sets the parameters before the section is opened. There is no destructor, so close() has to be
// called on the normal path, and an exception leaves the section open.
template <class Ctx>
struct SectionScope {
    Ctx& ctx;
    explicit SectionScope(Ctx& c) : ctx(c) {
        ctx.params.channelMode = 2;
        ctx.params.fastFlag = true;
        ctx.openSection();
    }
    void close() { ctx.closeSection(); }
};

// Only the last two terms grow with the width; the tables before them cost the same for any image.
// The sum is made in 64 bits and runs before a channel is set up, so an image over the cap is
// turned down before that memory is requested.
void checkChannelMemory(std::uint64_t width, int channels, std::uint64_t cap) {
    const std::uint64_t perChannel = sizeof(WeightSlot) * kSlotCount + sizeof(BiasCell) * kBiasStages * kBiasCells +
                                     sizeof(TernaryModel) * kTernaryModels + 2 * kWeightContexts +
                                     5 * (width + 16) * sizeof(PixelRecord) + 4 * (width + 4);
    checkMemory(perChannel * std::uint64_t(channels), cap, "mode-2 channel state");
}

// Runs before the section is opened. A plane of 2 x 1 passes because its only row uses left
// prediction, while a colour image of 2 x 1 is refused.
inline void refuseNarrow(int width, int height, bool colour) {
    if (mode2TooNarrow(width, height, colour))
        refuseToEncode("mode 2 cannot code this image: it needs at least three columns");
}

// A complete stream whose predictions left the signed 32-bit range.
inline void refuseSaturated(bool inRange) {
    if (!inRange) refuseToEncode("mode 2 cannot code this image: a prediction leaves the signed 32-bit range");
}

// Both loops return false when a prediction left the signed 32-bit range.
template <class Ctx, class Pixels>
bool runPlane(Ctx& ctx, Pixels plane, int width, int height) {
    // Has to stay alive for the whole loop: the predictions depend on how tiny float results are
    // rounded, and both directions must get the same ones.
    FlushToZeroScope ftz;
    if constexpr (!Ctx::kDecoding) refuseNarrow(width, height, false);
    checkChannelMemory(std::uint64_t(width), 1, ctx.memoryCap);
    Mode2Channel ch;
    initChannel(ch, width, 0, 0, ctx.params.remapLevel, ctx.cpu);
    const FloatTables ft = FloatTables::forPlane();
    SectionScope<Ctx> section(ctx);
    // The coder is fetched only once the section is open.
    auto& coder = ctx.coder();
    // A plane without samples codes nothing between the section's markers.
    if (width > 0 && height > 0) {
        for (int x = 0; x < width; ++x) {
            int v = 0;
            if constexpr (!Ctx::kDecoding) v = plane[x];
            const int s = firstRowSample(coder, ctx.buckets, ch, v);
            if constexpr (Ctx::kDecoding) plane[x] = std::uint8_t(s);
        }
        // A plane has no other channels, so this stays as constructed and the two channel pointers
        // are null; the kPlane predictor must not follow them.
        const CrossActivity none;
        for (int y = 1; y < height; ++y) {
            beginRow(ch, y);
            // Widened before multiplying, since 65535 x 65535 does not fit an int.
            auto row = plane + std::size_t(y) * std::size_t(width);
            for (int x = 0; x < width; ++x) {
                int v = 0;
                if constexpr (!Ctx::kDecoding) v = row[x];
                const int s = sampleStep<kPlane>(coder, ctx.buckets, ch, nullptr, nullptr, none, ft, v);
                if constexpr (Ctx::kDecoding) row[x] = std::uint8_t(s);
            }
        }
    }
    section.close();
    return !ch.predictionSaturated;
}

// Gives a colour image an invented history, so that its first row can use the full predictor.
// Margins are filled too, because neighbours are read beyond both ends of a row. The fields do not
// follow from one another (err is -16, absErr 512), and both directions must start from exactly
// these values.
void fillConstantRow(Mode2Channel& ch) {
    PixelRecord k{};
    k.value16 = 256;
    k.diff16 = 256;
    k.err = -16;
    k.absErr = 512;
    k.gradW = 256;
    k.gradN = 1024;
    k.gradNW = 512;
    k.gradNE = 512;
    k.sign = 1;
    k.mag = 3;
    PixelRecord* cur = ch.rowStart(0) - kLeftMargin;
    std::fill(cur, cur + ch.stride, k);
    for (int r = 1; r <= 3; ++r) std::copy(cur, cur + ch.stride, ch.rowStart(r) - kLeftMargin);
}

// Must follow the channel's sampleStep, which has moved on a column, so the record just finished
// is at -1. Each pixel divides the sums by 8: a gradient of 10 adds 320, then counts as 40, 5 and
// 0 in the next pixels.
inline void accumulate(CrossActivity& A, const Mode2Channel& ch) {
    const PixelRecord& R = ch.pos[0][-1];
    A.nw += 32 * R.gradNW;
    A.ne += 32 * R.gradNE;
    A.w += 32 * R.gradW;
    A.n += 32 * R.gradN;
}

template <class Ctx, class Pixels>
bool runColour(Ctx& ctx, Pixels pixels, int width, int height) {
    FlushToZeroScope ftz;
    if constexpr (!Ctx::kDecoding) refuseNarrow(width, height, true);
    const DecodeParams& prm = ctx.params;
    const int count = prm.channelCount;
    if (count != 3 && count != 4) refuse<Ctx::kDecoding>("mode-2 colour form needs three or four channels");
    const ChannelPlan& plan = prm.plan;
    // These entries are used as byte offsets into a pixel and as indices into the plan, so they
    // are checked before either use.
    for (int k = 0; k < count; ++k)
        if (plan.order[k] >= count) refuse<Ctx::kDecoding>("mode-2 colour plan names a channel beyond the image");
    // The loop below codes the fourth channel at byte 3 without consulting the order.
    if (count == 4 && plan.order[3] != 3)
        refuse<Ctx::kDecoding>("mode-2 colour plan with four channels must end in channel 3");
    checkChannelMemory(std::uint64_t(width), count, ctx.memoryCap);

    const FloatTables ft = FloatTables::forColour();
    std::vector<Mode2Channel> ch(static_cast<std::size_t>(count));
    // Channel states are kept in coding order, so ch[k] belongs to byte plan.order[k], while plan
    // entries are looked up by byte.
    for (int k = 0; k < count; ++k)
        initChannel(ch[std::size_t(k)], width, k, plan.entry[plan.order[k]].transform ? 1 : 0, prm.remapLevel, ctx.cpu);
    const PlanEntry& e1 = plan.entry[plan.order[1]];
    const PlanEntry& e2 = plan.entry[plan.order[2]];
    // With three channels this names the third entry again, just to keep the reference valid; f3
    // is then false and its coefficients are not read.
    const PlanEntry& e3 = plan.entry[plan.order[count == 4 ? 3 : 2]];
    const bool f1 = e1.transform, f2 = e2.transform, f3 = count == 4 && e3.transform;
    const int o0 = plan.order[0], o1 = plan.order[1], o2 = plan.order[2];

    SectionScope<Ctx> section(ctx);
    auto& coder = ctx.coder();
    Mode2Channel &c0 = ch[0], &c1 = ch[1], &c2 = ch[2];
    Mode2Channel* c3 = count == 4 ? &ch[3] : nullptr;
    if (width > 0 && height > 0) {
        for (int y = 0; y < height; ++y) {
            for (auto& c : ch) {
                if (y == 0) fillConstantRow(c);
                beginRow(c, y);
            }
            // Starts afresh on each row, so activity at the right edge does not reach the next
            // row's left edge.
            CrossActivity A;
            auto row = pixels + std::size_t(y) * std::size_t(width) * std::size_t(count);
            for (int x = 0; x < width; ++x) {
                auto px = row + std::size_t(x) * std::size_t(count);
                A.nw >>= 3;
                A.ne >>= 3;
                A.w >>= 3;
                A.n >>= 3;
                auto in = [&](int b) -> int {
                    if constexpr (Ctx::kDecoding) {
                        (void)b;
                        // The sample is not known yet when decoding; sampleStep ignores this value
                        // there.
                        return 0;
                    } else {
                        return px[b];
                    }
                };
                auto out = [&](int b, int s) {
                    if constexpr (Ctx::kDecoding) px[b] = std::uint8_t(s);
                    else (void)b, (void)s;
                };
                // The other two channels have not coded this pixel, so their current records are
                // still unfinished. In the later calls, a channel already coded here stands one
                // column further on, which is why each position has its own predictor kind.
                const int s0 = sampleStep<kColour0>(coder, ctx.buckets, c0, &c2, &c1, A, ft, in(o0));
                out(o0, s0);
                accumulate(A, c0);
                // The reference from the other channels goes into the current record before
                // sampleStep runs on it, in units of 1/16 sample; 0 means no transform.
                c1.pos[0][0].diff16 = std::int16_t(f1 ? 16 * s0 : 0);
                const int s1 = sampleStep<kColour1>(coder, ctx.buckets, c1, &c0, &c2, A, ft, in(o1));
                out(o1, s1);
                accumulate(A, c1);
                // The shift by 3 leaves the result at 16 times a sample, so a coefficient of 128
                // is a weight of one. With both at 64, samples 100 and 50 give 9600 >> 3 = 1200,
                // which is 16 * 75.
                c2.pos[0][0].diff16 = std::int16_t(f2 ? (s0 * e2.c1 + s1 * e2.c2) >> 3 : 0);
                const int s2 = sampleStep<kColour23>(coder, ctx.buckets, c2, &c0, &c1, A, ft, in(o2));
                out(o2, s2);
                accumulate(A, c2);
                if (c3) {
                    // Bytes 0..2 of the pixel, whatever the order: all three are decoded by now.
                    int b0, b1, b2;
                    if constexpr (Ctx::kDecoding) b0 = px[0], b1 = px[1], b2 = px[2];
                    else {
                        // Puts the samples back from coding order to byte order: with the order 1,
                        // 0, 2, b0 is s1 and b1 is s0.
                        int got[3];
                        got[o0] = s0, got[o1] = s1, got[o2] = s2;
                        b0 = got[0], b1 = got[1], b2 = got[2];
                    }
                    c3->pos[0][0].diff16 = std::int16_t(f3 ? (b0 * e3.c1 + b1 * e3.c2 + b2 * e3.c3) >> 3 : 0);
                    const int s3 = sampleStep<kColour23>(coder, ctx.buckets, *c3, &c2, &c0, A, ft, in(3));
                    out(3, s3);
                    accumulate(A, *c3);
                }
            }
        }
    }
    section.close();
    // One channel out of range is enough to make the whole image's result false.
    for (const auto& c : ch)
        if (c.predictionSaturated) return false;
    return true;
}

}  // namespace
}  // namespace mode2

void decodeMode2Plane(DecodeContext& ctx, std::uint8_t* plane, std::uint16_t width, std::uint16_t height) {
    mode2::runPlane(ctx, plane, width, height);
}
void encodeMode2Plane(EncodeContext& ctx, const std::uint8_t* plane, std::uint16_t width, std::uint16_t height) {
    // The range is known only after the last sample, so the section has already been coded and
    // closed when a refusal is raised.
    mode2::refuseSaturated(mode2::runPlane(ctx, plane, width, height));
}
void decodeMode2Colour(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height) {
    mode2::runColour(ctx, pixels, width, height);
}
void encodeMode2Colour(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height) {
    mode2::refuseSaturated(mode2::runColour(ctx, pixels, width, height));
}

}  // namespace tqv
