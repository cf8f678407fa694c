/*
 * Maps an archive's blocks once and then answers questions about single images from that map. The
 * constructor refuses a malformed or imageless archive, so the other members can count on a usable
 * list. Decoding and the palette lookup read the source through const members and keep nothing
 * between calls. The free function at the end names a block's method by parsing just the start of
 * its payload.
 */
#include "api/open_archive.h"

#include <algorithm>
#include <cstring>

#include "payload/route.h"
#include "payload/payload.h"

namespace tqv {

// source_ is declared before map_ in the class and so is set first; mapping reads through it, so a
// null source must not be passed in.
OpenArchive::OpenArchive(std::unique_ptr<ArchiveSource> source, const std::string& name, std::uint64_t memoryCap)
    : source_(std::move(source)), map_(mapBlocks(*source_, memoryCap)) {
    if (!map_.wellFormed) throw Error(kMsgBadFile, name, std::string("bad block: ") + map_.badReason);
    if (map_.images.empty()) throw Error(kMsgNoImages, {}, "no image block");
}

// The index is not checked here; callers compare it with imageCount() first.
ImageBuffer OpenArchive::decode(std::size_t index, std::uint64_t memoryCap) const {
    return readViewableImage(*source_, map_.images[index], memoryCap);
}

// Worked out from the first image on every call, reading only palettes and no pixels. Order
// matters, as each palette image acts on what earlier ones left.
RememberedPalette OpenArchive::paletteBefore(std::size_t index) const {
    RememberedPalette remembered;
    for (std::size_t i = 0; i < index && i < map_.images.size(); ++i) {
        const ImageBlock& b = map_.images[i];
        if (!displayKind(b.header.format).ownPalette) continue;
        // A palette cut short belongs to an image that cannot be read; what
        // is there is taken, the rest is black.
        std::uint8_t palette[3 * 256] = {};
        source_->readAt(b.paletteOffset(), palette, std::size_t(b.paletteBytes));
        remembered.show(b.header.format, palette);
    }
    return remembered;
}

namespace {

// Built by appending to one string: a chain of `const char* + std::string`
// temporaries makes GCC 12 warn of overlapping copies that cannot happen.
std::string describePlan(const DecodeParams& params, std::uint8_t format) {
    // A second channel with slot 2 and a transform adds, say, " ch1:slot2,mode0,K0,c64/64"; slot 1
    // would show only K, and slot 3 a third coefficient.
    std::string plan;
    const auto field = [&plan](const char* name, int value) {
        plan += name;
        plan += std::to_string(value);
    };
    if (headHasRemapLevel(format)) field("L=", params.remapLevel);
    for (int c = 0; c < params.channelCount; ++c) {
        const PlanEntry& e = params.plan.entry[c];
        if (!plan.empty()) plan += ' ';
        field("ch", c);
        field(":slot", e.slot);
        field(",mode", e.mode);
        if (e.fast) plan += ",fast";
        if (e.transform) {
            field(",K", e.bias);
            if (e.slot >= 2) field(",c", e.c1), field("/", e.c2);
            if (e.slot == 3) field("/", e.c3);
        }
    }
    return plan;
}

}  // namespace

const char* methodOf(const ArchiveSource& source, const ImageBlock& block, std::string* plan) {
    if (plan) plan->clear();
    const std::uint8_t fmt = block.header.format, fl = block.header.flags;
    // Without a plan there is no head to parse, and the flags alone settle the name.
    if (!(fl & kFlagCompressed) || !payloadHasPlan(fmt, fl)) return payloadMethodName(fmt, fl, nullptr);
    DecodeParams params;
    params.channelCount = (block.bpp() + 7) / 8;
    bool readable = false;
    if (params.channelCount <= 4) {
        // The head takes at most 4 + 4 * (6 + 32) bits.
        std::uint8_t head[32] = {};
        // Never asks beyond the payload, so a short one is not read on into the bytes behind it.
        const std::size_t got =
            source.readAt(block.payloadOffset, head, std::min<std::size_t>(sizeof head, block.header.payloadSize));
        try {
            BitReader r(head, got);
            readPayloadHead(r, fmt, params);
            readable = true;
            if (plan) *plan = describePlan(params, fmt);
        } catch (const Error&) {
            if (plan) *plan = "unreadable";
        }
    }
    // Parameters are passed on only if the head parsed to its end; half-filled ones must not
    // decide the name.
    return payloadMethodName(fmt, fl, readable ? &params : nullptr);
}

}  // namespace tqv
