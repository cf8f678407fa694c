#include "archive/archive_reader.h"

#include <algorithm>
#include <cstring>

#include "common/little_endian.h"

namespace tqv {

namespace {

// Bytes read per step by readGrowing.
constexpr std::size_t kReadStep = std::size_t(1) << 24;

}  // namespace

bool ArchiveReader::fail() {
    stream_.reset();
    return false;
}

bool ArchiveReader::readExact(void* dst, std::size_t n) { return n == 0 || stream_->read(dst, n) == n; }

bool ArchiveReader::readGrowing(std::vector<std::uint8_t>& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
        const std::size_t have = out.size();
        const std::size_t step = std::min(kReadStep, n - have);
        out.resize(have + step);
        if (!readExact(out.data() + have, step)) return false;
    }
    return true;
}

std::optional<ArchiveReader::Walk> ArchiveReader::walkToImage(std::optional<ExtraData>* extraOut) {
    if (!stream_) return std::nullopt;
    for (;;) {
        std::uint8_t head[4];
        const std::size_t got = stream_->read(head, 4);
        if (got < 4) {
            // One to three bytes before the end are taken as the end of the archive.
            if (!stream_->atEnd()) fail();
            return std::nullopt;
        }
        if (head[0] != kBlockMarker || head[2] != kVersionMajor || head[3] != kVersionMinor) {
            fail();
            return std::nullopt;
        }
        if (head[1] == kBlockSkip) {
            std::uint8_t skip[8];
            if (!readExact(skip, 8) || !stream_->skip(loadLe32(skip + 4))) {
                fail();
                return std::nullopt;
            }
            continue;
        }
        if (head[1] != kBlockImage) {
            fail();
            return std::nullopt;
        }
        break;
    }

    std::uint8_t raw[16];
    if (!readExact(raw, 16)) {
        fail();
        return std::nullopt;
    }
    Walk walk;
    walk.header.width = loadLe16(raw);
    walk.header.height = loadLe16(raw + 2);
    walk.header.format = raw[10];
    walk.header.flags = raw[11];
    walk.header.payloadSize = loadLe32(raw + 12);
    const int bpp = walk.header.format & kFormatBppMask;
    const bool palette = (walk.header.format & kFormatPalette) != 0;
    // A depth of 0 describes no pixels, and a palette exists only for 1 to 8
    // bits per pixel; neither can be read into an image buffer.
    if (bpp == 0 || (palette && bpp > 8)) {
        fail();
        return std::nullopt;
    }
    walk.paletteBytes = palette ? std::uint64_t(3) << bpp : 0;

    if (walk.header.flags & kFlagExtra) {
        std::uint8_t rec[8];
        if (!readExact(rec, 8)) {
            fail();
            return std::nullopt;
        }
        const std::uint32_t tag = loadLe32(rec);
        const std::uint32_t length = loadLe32(rec + 4);
        if (extraOut) {
            const std::uint64_t rounded = std::max<std::uint64_t>(4, (std::uint64_t(length) + 3) & ~std::uint64_t(3));
            // A record too large to hold cannot be valid: the archive is bad.
            if (rounded > memoryCap_) {
                fail();
                return std::nullopt;
            }
            ExtraData extra;
            extra.tag = tag;
            if (!readGrowing(extra.data, length)) {
                fail();
                return std::nullopt;
            }
            extra.data.resize(std::size_t(rounded), 0);
            *extraOut = std::move(extra);
        } else if (!stream_->skip(length)) {
            fail();
            return std::nullopt;
        }
    }
    return walk;
}

void ArchiveReader::skipImage() {
    const auto walk = walkToImage(nullptr);
    if (!walk) return;
    if (!stream_->skip(std::uint64_t(walk->header.payloadSize) + walk->paletteBytes)) fail();
}

bool ArchiveReader::skipAndTest() {
    if (!stream_ || stream_->atEnd()) return false;
    skipImage();
    return stream_ && !stream_->atEnd();
}

std::optional<ImageBuffer> ArchiveReader::readImage(std::optional<ExtraData>* extraOut) {
    if (extraOut) extraOut->reset();
    std::optional<ExtraData> extra;
    const auto walk = walkToImage(extraOut ? &extra : nullptr);
    if (!walk) return std::nullopt;
    const ImageHeader& header = walk->header;
    const int bpp = header.format & kFormatBppMask;
    const bool palette = (header.format & kFormatPalette) != 0;

    ImageBuffer image;
    try {
        image = createImage(header.width, header.height, bpp, palette, true, memoryCap_);
        // The whole format byte is kept, grayscale and palette bits included.
        image.format = header.format;

        if (header.flags & kFlagCompressed) {
            // The payload grows as its bytes arrive, so a length that the
            // file does not hold costs little; once read, the pixel area, the
            // payload and the decoder's own buffers share the cap.
            checkMemory(header.payloadSize, memoryCap_, "payload buffer");
            std::vector<std::uint8_t> payload;
            if (!readGrowing(payload, header.payloadSize)) {
                fail();
                return std::nullopt;
            }
            const std::uint64_t held = std::uint64_t(image.pixels.size()) + image.palette.size() + payload.size();
            if (!decodePayload(payload.data(), payload.size(), header, image, capLeft(memoryCap_, held))) {
                fail();
                return std::nullopt;
            }
        } else {
            // A stored payload is the pixel area itself; one larger than the
            // pixel area cannot belong to this image. A smaller one leaves
            // the rest of the area zero.
            if (header.payloadSize > image.pixelBytes) {
                fail();
                return std::nullopt;
            }
            if (!readExact(image.pixels.data(), header.payloadSize)) {
                fail();
                return std::nullopt;
            }
        }
    } catch (...) {
        close();
        throw;
    }

    if (palette && !readExact(image.palette.data(), std::size_t(walk->paletteBytes))) {
        fail();
        return std::nullopt;
    }
    if (extraOut) *extraOut = std::move(extra);
    return image;
}

void ArchiveReader::copyImageBlock(std::vector<std::uint8_t>& out) {
    out.clear();
    if (!stream_) return;
    // Appends up to n bytes, step by step; false once the stream has no more.
    const auto copy = [&](std::uint64_t n) {
        while (n != 0) {
            const std::size_t step = std::size_t(std::min<std::uint64_t>(kReadStep, n));
            const std::size_t have = out.size();
            out.resize(have + step);
            const std::size_t got = stream_->read(out.data() + have, step);
            out.resize(have + got);
            if (got < step) return false;
            n -= step;
        }
        return true;
    };
    for (;;) {
        if (!copy(4)) return;
        const std::uint8_t* h = out.data();
        const bool valid = h[0] == kBlockMarker && h[2] == kVersionMajor && h[3] == kVersionMinor;
        if (!valid || h[1] != kBlockSkip) break;
        std::uint8_t skip[8];
        if (!readExact(skip, 8) || !stream_->skip(loadLe32(skip + 4))) {
            // What the reader would meet here: a short skip block.
            out.clear();
            return;
        }
        out.clear();
    }
    if (!copy(16)) return;
    const std::uint8_t format = out[14], flags = out[15];
    const std::uint32_t payloadSize = loadLe32(out.data() + 16);
    // Records and payloads beyond the memory cap are refused before they are
    // read: their bytes are not needed.
    if (flags & kFlagExtra) {
        if (!copy(8)) return;
        const std::uint64_t length = loadLe32(out.data() + 24);
        if (std::max<std::uint64_t>(4, (length + 3) & ~std::uint64_t(3)) > memoryCap_ || !copy(length)) return;
    }
    if (payloadSize > memoryCap_) return;
    const int bpp = format & kFormatBppMask;
    const std::uint64_t paletteBytes = (format & kFormatPalette) && bpp <= 8 ? std::uint64_t(3) << bpp : 0;
    copy(std::uint64_t(payloadSize) + paletteBytes);
}

int countImages(ArchiveReader& reader, const std::string& path) {
    int count = 0;
    while (reader.skipAndTest()) ++count;
    if (!reader.isOpen()) throw Error(kMsgBadFile, path, "bad block while counting");
    if (count == 0) throw Error(kMsgNoImages, {}, "no image block");
    if (!reader.rewind()) throw Error(kMsgBadFile, path, "cannot rewind");
    return count;
}

}  // namespace tqv
