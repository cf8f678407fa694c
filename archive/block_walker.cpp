/*
 * Finds image blocks by their offsets and decodes a chosen one. nextImageBlock reads heads and
 * headers from a given offset and works out where each part of the block stands; mapBlocks repeats
 * it from offset 0 and collects the results. readImageBlock later takes such a block and fetches
 * its bytes, and only there is it checked that extra data, payload and palette are really present.
 * The functions share no state, so blocks can be read in any order.
 */
#include "archive/block_walker.h"

#include <algorithm>

#include "codec/zeroed_table.h"
#include "common/little_endian.h"
#include "payload/payload.h"

namespace tqv {

namespace {

bool readWhole(const ArchiveSource& source, std::uint64_t offset, void* dst, std::size_t n) {
    return n == 0 || source.readAt(offset, dst, n) == n;
}

// True when the source holds n bytes from offset, found without reading them.
bool holds(const ArchiveSource& source, std::uint64_t offset, std::uint64_t n) {
    if (n == 0) return true;
    std::uint8_t last;
    // Reading the last byte is enough to show the range is there: offset 100 and n 50 read only
    // byte 149. The first test refuses a sum that wraps past 64 bits.
    return offset + n > offset && source.readAt(offset + n - 1, &last, 1) == 1;
}

}  // namespace

// Loops over skip blocks until it meets an image block, the end or a block it must refuse. The
// count of skip blocks passed is kept in all three cases.
BlockStep nextImageBlock(const ArchiveSource& source, std::uint64_t offset) {
    BlockStep step;
    std::uint64_t pos = offset;
    auto bad = [&](const char* why) {
        step.kind = BlockStep::Bad;
        // For a bad block, next stays at its head, as pos moves only past complete skip heads.
        step.next = pos;
        step.reason = why;
        return step;
    };
    for (;;) {
        std::uint8_t head[kBlockHeadSize];
        // One to three bytes before the end are taken as the end of the archive.
        if (source.readAt(pos, head, kBlockHeadSize) < kBlockHeadSize) {
            step.kind = BlockStep::End;
            step.next = pos;
            return step;
        }
        if (head[0] != kBlockMarker) return bad("no block marker");
        if (head[2] != kVersionMajor || head[3] != kVersionMinor) return bad("a block of another format version");
        if (head[1] == kBlockSkip) {
            std::uint8_t skip[kSkipHeadSize];
            if (!readWhole(source, pos + kBlockHeadSize, skip, kSkipHeadSize)) return bad("skip block head cut short");
            // A skip block at 0 with 100 data bytes leads to 4 + 8 + 100 = 112. Its data is not
            // checked: if it runs past the end, the next head read comes up short and the walk
            // finishes with End.
            pos += kBlockHeadSize + kSkipHeadSize + loadLe32(skip + 4);
            ++step.skipBlocks;
            continue;
        }
        if (head[1] != kBlockImage) return bad("a block of unknown kind");
        break;
    }

    std::uint8_t raw[kImageHeaderSize];
    if (!readWhole(source, pos + kBlockHeadSize, raw, kImageHeaderSize)) return bad("image header cut short");
    ImageBlock& b = step.block;
    b.offset = pos;
    b.header.width = loadLe16(raw);
    b.header.height = loadLe16(raw + 2);
    b.header.format = raw[10];
    b.header.flags = raw[11];
    b.header.payloadSize = loadLe32(raw + 12);
    const int bpp = b.bpp();
    const bool palette = (b.header.format & kFormatPalette) != 0;
    // A depth of 0 describes no pixels, and a palette exists only for 1 to 8
    // bits per pixel; neither can be read into an image buffer.
    if (bpp == 0) return bad("image of 0 bits per pixel");
    // This test must come before the shift below, which relies on a small depth.
    if (palette && bpp > 8) return bad("palette on more than 8 bits per pixel");
    // Three bytes for each of the 2^bpp colors: 48 bytes at 4 bits per pixel, 768 at 8.
    b.paletteBytes = palette ? std::uint64_t(3) << bpp : 0;
    std::uint64_t at = pos + kBlockHeadSize + kImageHeaderSize;
    if (b.header.flags & kFlagExtra) {
        std::uint8_t rec[kExtraHeadSize];
        if (!readWhole(source, at, rec, kExtraHeadSize)) return bad("extra record head cut short");
        b.hasExtra = true;
        b.extraTag = loadLe32(rec);
        b.extraLength = loadLe32(rec + 4);
        // The payload starts right after the record's data; extraDataOffset() subtracts
        // extraLength again to get back to the data.
        at += kExtraHeadSize + b.extraLength;
    }
    b.payloadOffset = at;
    step.kind = BlockStep::Image;
    // The end is computed from the header's sizes alone, so a block whose payload is cut short is
    // still listed as an image and fails only when it is read.
    step.next = b.end();
    return step;
}

BlockMap mapBlocks(const ArchiveSource& source, std::uint64_t memoryCap) {
    BlockMap map;
    std::uint64_t at = 0;
    for (;;) {
        BlockStep step = nextImageBlock(source, at);
        // Added before the kind is looked at, so that skip blocks standing before the end or a bad
        // block are counted too.
        map.blocks += step.skipBlocks;
        map.skipBlocks += step.skipBlocks;
        if (step.kind == BlockStep::End) return map;
        if (step.kind == BlockStep::Bad) {
            map.wellFormed = false;
            map.badReason = step.reason;
            return map;
        }
        ++map.blocks;
        // Growth is done by hand so that the cap is checked before memory is taken; push_back then
        // finds room and does not reallocate by itself. Requests go 16, 32, 64 and so on.
        if (map.images.size() == map.images.capacity()) {
            const std::uint64_t grown = std::max<std::uint64_t>(16, 2 * std::uint64_t(map.images.size()));
            checkMemory(grown * sizeof(ImageBlock), memoryCap, "list of images");
            map.images.reserve(std::size_t(grown));
        }
        map.images.push_back(step.block);
        at = step.next;
    }
}

ImageBuffer readImageBlock(const ArchiveSource& source, const ImageBlock& block, std::uint64_t memoryCap) {
    const ImageHeader& header = block.header;
    if (block.hasExtra) {
        // The length is rounded up to a multiple of 4, and to at least 4, just for the comparison
        // with the cap: 5 counts as 8, 0 as 4. The sum is done in 64 bits so that a length near
        // 2^32 cannot wrap.
        const std::uint64_t rounded = std::max<std::uint64_t>(4, (std::uint64_t(block.extraLength) + 3) & ~std::uint64_t(3));
        // A record too large to hold cannot be valid.
        if (rounded > memoryCap) throwReadError("extra record larger than the memory cap");
        if (!holds(source, block.extraDataOffset(), block.extraLength)) throwReadError("extra record cut short");
    }
    ImageBuffer image = createImage(header.width, header.height, block.bpp(), block.paletteBytes != 0, true, memoryCap);
    // The whole format byte is kept, grayscale and palette bits included.
    image.format = header.format;

    if (header.flags & kFlagCompressed) {
        // The payload, the pixel area and the decoder's own buffers share the cap.
        checkMemory(header.payloadSize, memoryCap, "payload buffer");
        const std::uint8_t* payload = source.viewAt(block.payloadOffset, header.payloadSize);
        std::vector<std::uint8_t> held;
        // For a source in memory a null view already means the bytes are missing. For a file,
        // holds() comes before the buffer is sized, so a false payload size in a short file costs
        // no large allocation.
        if (!payload && !source.inMemory() && holds(source, block.payloadOffset, header.payloadSize)) {
            resizeLargeBuffer(held, header.payloadSize);
            if (readWhole(source, block.payloadOffset, held.data(), held.size())) payload = held.data();
        }
        if (!payload) throwReadError("payload cut short");
        // The payload counts in full even when it is decoded in place, so the same cap gives the
        // decoder the same room for either kind of source.
        const std::uint64_t used = std::uint64_t(image.pixels.size()) + image.palette.size() + header.payloadSize;
        decodePayload(payload, header.payloadSize, header, image, capLeft(memoryCap, used));
    } else {
        // A stored payload is the pixel area itself; one larger than the
        // pixel area cannot belong to this image. A smaller one leaves the
        // rest of the area zero.
        if (header.payloadSize > image.pixelBytes) throwReadError("stored payload larger than the pixel area");
        if (!readWhole(source, block.payloadOffset, image.pixels.data(), header.payloadSize))
            throwReadError("stored payload cut short");
    }
    // Without a palette the size is 0 and readWhole succeeds without touching the source.
    if (!readWhole(source, block.paletteOffset(), image.palette.data(), std::size_t(block.paletteBytes)))
        throwReadError("palette cut short");
    return image;
}

ImageBuffer readViewableImage(const ArchiveSource& source, const ImageBlock& block, std::uint64_t memoryCap) {
    ImageBuffer image = readImageBlock(source, block, memoryCap);
    // Tested after the read, so a damaged raw image reports its read error instead of this one.
    if (block.isRawImage()) throw Error(kMsgRawImage, {}, "raw-image tag");
    return image;
}

}  // namespace tqv
