/*
 * Turns an image into payload bytes and back. A payload is coded whole by one method, or with a
 * plan head first that gives each channel a slot, a mode and optional transform values, followed
 * by one whole-image stream or by a stream per channel. Decoding takes the layout from the format
 * and flags, reads the head if there is one, runs the method and then, for some codings, rebuilds
 * the channels from their codes. Encoding runs the same steps backwards: it checks the options,
 * settles the remap level, writes the head and codes the pixels or their codes. Both directions
 * pass parameters, bit stream and memory cap through one context object, so its parameters must be
 * set before a method is called.
 */
#include "payload/payload.h"

#include <algorithm>

#include "codec/zeroed_table.h"
#include "common/assert.h"
#include "common/float_mode.h"
#include "methods/contextmodel/contextmodel_codec.h"
#include "methods/match/match_codec.h"
#include "methods/mode1/mode1_codec.h"
#include "methods/mode2/mode2_codec.h"
#include "rebuild/channel_assembly.h"
#include "payload/channel_driver.h"

namespace tqv {

// ---- Payload head ----------------------------------------------------------

namespace {

// The order table from the slots, refusing anything but a permutation: every
// later step indexes channels through it.
bool buildOrder(ChannelPlan& plan, int channels) {
    // Indexed by slot, not by channel. Slots 2, 0, 1 for channels 0, 1, 2 give the order 1, 2, 0:
    // channel 1 comes first and channel 0 last.
    bool seen[4] = {false, false, false, false};
    for (int i = 0; i < channels; ++i) {
        const int slot = plan.entry[i].slot;
        // The bound is tested first, which keeps the look-up in seen inside its four entries.
        // Distinct slots all below the channel count also fill the order table without gaps.
        if (slot >= channels || seen[slot]) return false;
        seen[slot] = true;
        plan.order[slot] = std::uint8_t(i);
    }
    return true;
}

}  // namespace

// The head has no fixed length: an optional 4-bit level, then 6 bits per channel, with further
// bytes only where the transform bit is set. Three channels with a level and no transforms take 4
// + 18 = 22 bits, so what follows need not start on a byte boundary.
void readPayloadHead(BitReader& reader, std::uint8_t format, DecodeParams& params) {
    const int channels = params.channelCount;
    if (channels < 1 || channels > 4) throwReadError("channel plan on more than 32 bits per pixel");
    params.hasPlan = true;
    params.remapLevel = headHasRemapLevel(format) ? int(reader.readBits(4)) : 0;
    for (int i = 0; i < channels; ++i) {
        PlanEntry& e = params.plan.entry[i];
        // From the low end: two bits of slot, two of mode, one fast, one transform. The value 54
        // (binary 110110) reads as slot 2, mode 1, fast and transform both set.
        const std::uint32_t v = reader.readBits(6);
        e.slot = std::uint8_t(v & 3);
        e.mode = std::uint8_t((v >> 2) & 3);
        e.fast = ((v >> 4) & 1) != 0;
        e.transform = ((v >> 5) & 1) != 0;
        // Cleared before the transform test, because a channel without a transform has no such
        // bytes in the stream and must not keep values from an earlier use of params.
        e.bias = 0;
        e.c1 = e.c2 = e.c3 = 0;
        if (!e.transform) continue;
        e.bias = std::uint8_t(reader.readBits(8));
        // The slot decides how many coefficients follow the bias: none for slots 0 and 1, two for
        // slot 2, three for slot 3. The writer has to branch in the same way or all later bits
        // shift.
        if (e.slot >= 2) {
            // Stored with an offset of 64, so the byte 0 means -64, 64 means 0 and 255 means 191.
            e.c1 = int(reader.readBits(8)) - 64;
            e.c2 = int(reader.readBits(8)) - 64;
        }
        if (e.slot == 3) e.c3 = int(reader.readBits(8)) - 64;
    }
    if (!buildOrder(params.plan, channels)) throwReadError("channel plan slots are not a permutation");
}

void writePayloadHead(BitWriter& writer, std::uint8_t format, const DecodeParams& params) {
    const int channels = params.channelCount;
    if (channels < 1 || channels > 4) refuseToEncode("channel plan on more than 32 bits per pixel");
    // params is const and buildOrder fills in the order table, so the permutation check runs on a
    // copy.
    ChannelPlan check = params.plan;
    if (!buildOrder(check, channels)) refuseToEncode("channel plan slots are not a permutation");
    if (headHasRemapLevel(format)) {
        if (params.remapLevel < 0 || params.remapLevel > 15) refuseToEncode("remap level out of range");
        writer.writeBits(std::uint32_t(params.remapLevel), 4);
    } else if (params.remapLevel != 0) {
        // A level other than 0 could not be recorded here, and the reader would take it as 0.
        refuseToEncode("this format has no remap level");
    }
    // The accepted range plus 64 is exactly 0..255, which fits the eight bits written.
    auto coefficient = [&](int c) {
        if (c < -64 || c > 191) refuseToEncode("coefficient out of range");
        writer.writeBits(std::uint32_t(c + 64), 8);
    };
    for (int i = 0; i < channels; ++i) {
        const PlanEntry& e = params.plan.entry[i];
        if (e.mode > 3) refuseToEncode("channel mode out of range");
        // The fields are joined without masks. This relies on the checks above: slot is below the
        // channel count, so at most 3, and mode is at most 3, so neither spills into its
        // neighbour.
        writer.writeBits(std::uint32_t(e.slot) | std::uint32_t(e.mode) << 2 | std::uint32_t(e.fast) << 4 |
                             std::uint32_t(e.transform) << 5,
                         6);
        if (!e.transform) continue;
        writer.writeBits(e.bias, 8);
        if (e.slot >= 2) {
            coefficient(e.c1);
            coefficient(e.c2);
        }
        if (e.slot == 3) coefficient(e.c3);
    }
}

// ---- Decoding ----------------------------------------------------------------

namespace {

// The method of the route on the whole pixel area. The fast methods deliver
// finished samples; Nothing (the fast flag with modes 0 and 3) defines the
// pixel area as zero.
void decodeWhole(DecodeContext& ctx, Coding coding, ImageBuffer& image) {
    const int bpp = image.bpp();
    std::uint8_t* px = image.pixels.data();
    switch (coding) {
    case Coding::ContextModel:
        decodeContextModel(ctx, px, image.width, image.height, bpp);
        break;
    case Coding::Match:
        decodeMatchStream(ctx, image.stride, image.pixelBytes, px);
        break;
    case Coding::Mode1:
        // Images of 8 bits per pixel go to the single-plane decoder, other depths to the colour
        // one. encodeWhole splits at the same depth, and the two must agree.
        if (bpp == 8) decodeMode1Plane(ctx, px, image.width, image.height);
        else decodeMode1Image(ctx, px, image.width, image.height);
        break;
    case Coding::Mode2:
        if (bpp == 8) decodeMode2Plane(ctx, px, image.width, image.height);
        else decodeMode2Colour(ctx, px, image.width, image.height);
        break;
    case Coding::Nothing:
        std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t(0));
        break;
    }
}

}  // namespace

void decodePayload(const std::uint8_t* payload, std::size_t size, const ImageHeader& header, ImageBuffer& image,
                   std::uint64_t memoryCap) {
    // encodePayload opens the same scope, so the methods' floating-point work runs under the same
    // mode in both directions.
    FlushToZeroScope flushToZero;
    const int bpp = header.format & kFormatBppMask;
    if (bpp == 0) throwReadError("image of 0 bits per pixel");
    // The caller made the image for the header.
    TQV_ASSERT(image.width == header.width && image.height == header.height && image.bpp() == bpp &&
               image.pixels.size() >= image.pixelBytes);

    DecodeContext ctx;
    ctx.memoryCap = memoryCap;
    DecodeParams& p = ctx.params;
    // Rounded up to whole bytes: 24 bits give 3 channels, 15 give 2, and 4 give 1.
    p.channelCount = (bpp + 7) / 8;
    p.modelFlag = (header.flags & kFlagModel) != 0;
    ctx.reader.reset(payload, size);

    const Layout layout = layoutOf(header.format, header.flags);
    // This layout has no head, so the method reads from the first bit of the payload.
    if (layout == Layout::Whole) {
        decodeWhole(ctx, wholeCoding(header.format, header.flags, p), image);
        ctx.reader.requireConsumedExactly();
        return;
    }

    if (bpp > 32) throwReadError("channel plan on more than 32 bits per pixel");
    readPayloadHead(ctx.reader, header.format, p);
    // Rows with padding do not pass the test below: 100 x 50 pixels in three channels must occupy
    // exactly 15000 bytes.
    const std::size_t n = std::size_t(image.width) * image.height;
    // With a plan every pixel is `channelCount` whole bytes.
    if (image.pixelBytes != n * std::size_t(p.channelCount)) throwReadError("image buffer does not match its plan");
    // One plane of n bytes is charged against the cap before anything is allocated, and the
    // methods get only what remains.
    checkMemory(n, memoryCap, "plane buffer");
    ctx.memoryCap = capLeft(memoryCap, n);
    std::vector<std::uint8_t> plane;

    if (layout == Layout::PerChannel) {
        // Cleared: a channel without coded data in slot 0 starts from zeros.
        resizeLargeBuffer(plane, n);
        // Channels that nothing writes (a transform flag in slot 0) stay zero.
        std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t(0));
        decodeChannels(ctx, image, plane.data());
        ctx.reader.requireConsumedExactly();
        return;
    }
    // Called only after the head is read, since the choice is given the parameters that now hold
    // the plan.
    const Coding coding = wholeCoding(header.format, header.flags, p);
    if (p.modelFlag) {
        p.channelMode = p.plan.entry[0].mode;
        p.fastFlag = p.plan.entry[0].fast;
    }
    decodeWhole(ctx, coding, image);
    // Only codings whose output is still codes need this step; the others have already delivered
    // finished samples. The plane buffer is handed over empty, as only the per-channel layout
    // sizes it here.
    if (rebuildsChannels(coding)) rebuildChannels(p, image.pixels.data(), image.width, image.height, plane);
    ctx.reader.requireConsumedExactly();
}

// ---- Encoding ----------------------------------------------------------------

PayloadOptions PayloadOptions::whole(Method method, int channelCount) {
    PayloadOptions o;
    o.model = method != Method::Match;
    if (method == Method::Mode1 || method == Method::Mode2) {
        o.plan = true;
        for (int i = 0; i < 4; ++i) {
            // Entries past the channel count get slot 0. For three channels the slots are 0, 1, 2,
            // 0, and the repeat is harmless because the permutation check stops at the channel
            // count.
            o.entry[i].slot = std::uint8_t(i < channelCount ? i : 0);
            o.entry[i].mode = method == Method::Mode1 ? 1 : 2;
            o.entry[i].fast = true;
        }
    }
    return o;
}

PayloadOptions PayloadOptions::perChannelMethods(const Method* methods, int channelCount) {
    PayloadOptions o;
    o.plan = true;
    o.perChannel = true;
    // The payload has a single model flag, taken from channel 0's method. The count is tested
    // first so that an empty list is not read.
    o.model = channelCount > 0 && methods[0] != Method::Match;
    for (int i = 0; i < channelCount && i < 4; ++i) {
        PlanEntry& e = o.entry[i];
        e.slot = std::uint8_t(i);
        switch (methods[i]) {
        case Method::ContextModel:
        case Method::Match:
            // Both methods give the same entry; in these options only the model flag, set from
            // channel 0, tells them apart.
            e.mode = 0;
            break;
        case Method::Mode1:
            e.mode = 1;
            e.fast = true;
            break;
        case Method::Mode2:
            e.mode = 2;
            e.fast = true;
            break;
        }
    }
    return o;
}

namespace {

// The sample planes (what the rebuild's assembleChannel turns into the image)
// of the channels whose codes go through a remap, for the level choice.
int pickRemapLevel(const ImageBuffer& image, const DecodeParams& p, bool perChannel) {
    const std::size_t n = std::size_t(image.width) * image.height;
    std::vector<std::vector<std::uint8_t>> planes;
    std::vector<LatticePlane> lattice;
    planes.reserve(4);
    for (int F = 0; F < p.channelCount; ++F) {
        const PlanEntry& e = p.plan.entry[F];
        // Channels of modes 2 and 3, and those the rebuild does not write, have no say in the
        // level.
        if (e.mode > 1 || !assembleWrites(e)) continue;
        if (perChannel && p.modelFlag && e.fast && e.mode == 0) continue;  // repeats the previous plane
        planes.emplace_back(n);
        forwardTransform(image.pixels.data(), n, p.channelCount, planes.back().data(), F, p.plan);
        // Keeps a raw pointer into the plane, so planes has to live until the level is chosen.
        lattice.push_back({planes.back().data(), image.width, image.height, e.mode});
    }
    // The list can be empty, for instance when all channels use mode 2; the count passed is then
    // 0.
    return chooseRemapLevel(lattice.data(), int(lattice.size()));
}

// The encoder's mirror of decodeWhole, on the pixels (Match, ContextModel)
// or on the codes the forward channel rebuild made of them (with a plan).
void encodeWhole(EncodeContext& ctx, Coding coding, const ImageBuffer& image, const std::uint8_t* px) {
    const int bpp = image.bpp();
    switch (coding) {
    case Coding::ContextModel: encodeContextModel(ctx, px, image.width, image.height, bpp); break;
    case Coding::Match: encodeMatchStream(ctx, image.stride, image.pixelBytes, px); break;
    case Coding::Mode1:
        if (bpp == 8) encodeMode1Plane(ctx, px, image.width, image.height);
        else encodeMode1Image(ctx, px, image.width, image.height);
        break;
    case Coding::Mode2:
        if (bpp == 8) encodeMode2Plane(ctx, px, image.width, image.height);
        else encodeMode2Colour(ctx, px, image.width, image.height);
        break;
    case Coding::Nothing:
        // Writes no bits. Decoding fills the whole pixel buffer with zeros, so a single non-zero
        // byte means this coding cannot reproduce the image.
        for (std::uint8_t b : image.pixels)
            if (b != 0) refuseToEncode("fast flag with mode 0 or 3 on channel 0 decodes a zero image");
        break;
    }
}

void encodeWholeWithPlan(EncodeContext& ctx, const ImageBuffer& image) {
    DecodeParams& p = ctx.params;
    const Coding coding = codingOf(p.modelFlag, p.plan.entry[0]);
    // Without a rebuild on the decoding side the method must see the real pixels, so no forward
    // transform is applied.
    if (!rebuildsChannels(coding)) {
        p.channelMode = p.plan.entry[0].mode;
        p.fastFlag = true;
        encodeWhole(ctx, coding, image, image.pixels.data());
        return;
    }
    // Codes per channel, the inverse of the rebuild.
    ImageBuffer codes = image;
    forwardChannels(p, image.pixels.data(), codes.pixels.data(), image.width, image.height);
    p.channelMode = 0;
    p.fastFlag = false;
    // image still supplies the dimensions and stride, while the data coded is the transformed
    // copy.
    encodeWhole(ctx, coding, image, codes.pixels.data());
}

// The checks of the options against the image, and the head.
void encodeWithPlan(EncodeContext& ctx, const ImageBuffer& image, const PayloadOptions& options, EncodedPayload& out) {
    DecodeParams& p = ctx.params;
    if (image.bpp() > 32) refuseToEncode("a channel plan needs at most 32 bits per pixel");
    const std::size_t n = std::size_t(image.width) * image.height;
    if (image.pixelBytes != n * std::size_t(p.channelCount))
        refuseToEncode("pixel area does not hold whole bytes per channel");
    p.hasPlan = true;
    for (int i = 0; i < 4; ++i) p.plan.entry[i] = options.entry[i];
    for (int i = 0; i < p.channelCount; ++i) {
        const PlanEntry& e = p.plan.entry[i];
        if (e.mode > 3) refuseToEncode("channel mode out of range");
        // All three coefficients are checked whatever the slot, so a transformed channel in slot 1
        // with c1 = 200 is refused although the head would not store c1.
        if (e.transform && (e.c1 < -64 || e.c1 > 191 || e.c2 < -64 || e.c2 > 191 || e.c3 < -64 || e.c3 > 191))
            refuseToEncode("coefficient out of range");
    }
    // Also fills the order table of the plan, which the forward transforms are given, so it comes
    // before the level choice and the coding.
    if (!buildOrder(p.plan, p.channelCount)) refuseToEncode("slots are not a permutation of the channels");
    if (!headHasRemapLevel(image.format)) {
        p.remapLevel = 0;  // the head has no level to write
    } else if (options.remapLevel > 15) {
        refuseToEncode("remap level out of range");
    } else if (options.remapLevel >= 0) {
        p.remapLevel = options.remapLevel;
    } else {
        p.remapLevel = pickRemapLevel(image, p, options.perChannel);
    }
    out.remapLevel = p.remapLevel;
    // Written once the level is settled and ahead of any channel data, the order in which
    // decodePayload reads them.
    writePayloadHead(ctx.writer, image.format, p);
    if (options.perChannel) encodeChannels(ctx, image);
    else encodeWholeWithPlan(ctx, image);
}

}  // namespace

EncodedPayload encodePayload(const ImageBuffer& image, const PayloadOptions& options) {
    FlushToZeroScope flushToZero;
    EncodedPayload out;
    const int bpp = image.bpp();
    if (bpp == 0) refuseToEncode("image of 0 bits per pixel");
    if (image.pixels.size() < image.pixelBytes) refuseToEncode("pixel area shorter than the image");
    if (options.plan && bpp <= 4) refuseToEncode("a channel plan needs more than 4 bits per pixel");
    const bool withPlan = options.plan;
    // The per-channel flag is set only together with the plan flag; perChannel without a plan has
    // no effect on the flags.
    out.flags = std::uint8_t(kFlagCompressed | (options.model ? kFlagModel : 0) |
                             (withPlan ? kFlagPlan : 0) | (withPlan && options.perChannel ? kFlagPerChannel : 0));

    EncodeContext ctx(out.bytes);
    DecodeParams& p = ctx.params;
    p.channelCount = (bpp + 7) / 8;
    p.modelFlag = options.model;
    try {
        if (withPlan) encodeWithPlan(ctx, image, options, out);
        else encodeWhole(ctx, wholeCoding(image.format, out.flags, p), image, image.pixels.data());
    } catch (const Error& e) {
        // A method's state beyond the memory cap refuses these options too:
        // another way of coding the image may fit.
        refuseToEncode(e.detail().empty() ? "encoder failed" : e.detail());
    }
    // Comes after the last method has written, since the bits need not end on a byte boundary.
    ctx.writer.finish();
    return out;
}

}  // namespace tqv
