#include "api/open_archive.h"

#include <algorithm>
#include <cstring>

#include "payload/route.h"
#include "payload/payload.h"

namespace tqv {

OpenArchive::OpenArchive(std::unique_ptr<ArchiveSource> source, const std::string& name, std::uint64_t memoryCap)
    : source_(std::move(source)), map_(mapBlocks(*source_, memoryCap)) {
    if (!map_.wellFormed) throw Error(kMsgBadFile, name, std::string("bad block: ") + map_.badReason);
    if (map_.images.empty()) throw Error(kMsgNoImages, {}, "no image block");
}

ImageBuffer OpenArchive::decode(std::size_t index, std::uint64_t memoryCap) const {
    return readViewableImage(*source_, map_.images[index], memoryCap);
}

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

std::string describePlan(const DecodeParams& params, std::uint8_t format) {
    std::string plan;
    if (headHasRemapLevel(format)) plan = "L=" + std::to_string(params.remapLevel);
    for (int c = 0; c < params.channelCount; ++c) {
        const PlanEntry& e = params.plan.entry[c];
        plan += (plan.empty() ? "" : " ") + std::string("ch") + std::to_string(c) + ":slot" + std::to_string(e.slot) +
                ",mode" + std::to_string(e.mode) + (e.fast ? ",fast" : "");
        if (e.transform) {
            plan += ",K" + std::to_string(e.bias);
            if (e.slot >= 2) plan += ",c" + std::to_string(e.c1) + "/" + std::to_string(e.c2);
            if (e.slot == 3) plan += "/" + std::to_string(e.c3);
        }
    }
    return plan;
}

}  // namespace

const char* methodOf(const ArchiveSource& source, const ImageBlock& block, std::string* plan) {
    if (plan) plan->clear();
    const std::uint8_t fmt = block.header.format, fl = block.header.flags;
    if (!(fl & kFlagCompressed) || !payloadHasPlan(fmt, fl)) return payloadMethodName(fmt, fl, nullptr);
    DecodeParams params;
    params.channelCount = (block.bpp() + 7) / 8;
    bool readable = false;
    if (params.channelCount <= 4) {
        // The head takes at most 4 + 4 * (6 + 32) bits.
        std::uint8_t head[32] = {};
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
    return payloadMethodName(fmt, fl, readable ? &params : nullptr);
}

}  // namespace tqv
