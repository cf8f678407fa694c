/*
 * Builds archive bytes by appending to one vector, so blocks stand in the order of the calls. The
 * image calls for stored and compressed pixels fill in a header and hand over to imageBlock, which
 * lays out head, header, extra record, payload and palette in the order the block walker expects
 * them.
 */
#include "archive/archive_writer.h"

namespace tqv {

void ArchiveWriter::put16(std::uint32_t v) {
    bytes_.push_back(std::uint8_t(v));
    bytes_.push_back(std::uint8_t(v >> 8));
}

void ArchiveWriter::put32(std::uint32_t v) {
    // put16 keeps only the low 16 bits, so v needs no mask: 0x12345678 is written as 78 56 34 12.
    put16(v);
    put16(v >> 16);
}

void ArchiveWriter::blockHead(std::uint8_t kind, std::uint8_t major, std::uint8_t minor) {
    bytes_.insert(bytes_.end(), {kBlockMarker, kind, major, minor});
}

void ArchiveWriter::skipBlock(const std::vector<std::uint8_t>& data) {
    blockHead(kBlockSkip);
    // The skip head is 8 bytes and the walker takes the length from its second half, so this zero
    // word must stay in front of the size.
    put32(0);
    put32(std::uint32_t(data.size()));
    raw(data);
}

void ArchiveWriter::imageBlock(const ImageHeader& header, const std::vector<std::uint8_t>& payload,
                               const std::vector<std::uint8_t>& palette, const std::optional<ExtraRecord>& extra,
                               std::optional<std::uint32_t> payloadSize) {
    blockHead(kBlockImage);
    put16(header.width);
    put16(header.height);
    // Width and height fill header bytes 0 to 3; these six zeros bring the format byte to offset
    // 10, where the walker reads it, with flags at 11 and the payload size at 12.
    bytes_.insert(bytes_.end(), 6, 0);
    bytes_.push_back(header.format);
    // The extra flag follows from the record being passed, since a reader looks for a record head
    // only when the flag is set.
    bytes_.push_back(std::uint8_t(extra ? header.flags | kFlagExtra : header.flags));
    put32(payloadSize ? *payloadSize : std::uint32_t(payload.size()));
    if (extra) {
        put32(extra->tag);
        put32(std::uint32_t(extra->data.size()));
        raw(extra->data);
    }
    raw(payload);
    raw(palette);
}

void ArchiveWriter::storedImage(const ImageBuffer& image, const std::optional<ExtraRecord>& extra) {
    ImageHeader header;
    header.width = image.width;
    header.height = image.height;
    header.format = image.format;
    imageBlock(header, image.pixels, image.hasPalette() ? image.palette : std::vector<std::uint8_t>{}, extra);
}

void ArchiveWriter::compressedImage(const ImageBuffer& image, std::uint8_t flags,
                                    const std::vector<std::uint8_t>& payload,
                                    const std::optional<ExtraRecord>& extra) {
    ImageHeader header;
    header.width = image.width;
    header.height = image.height;
    header.format = image.format;
    header.flags = std::uint8_t(flags | kFlagCompressed);
    imageBlock(header, payload, image.hasPalette() ? image.palette : std::vector<std::uint8_t>{}, extra);
}

void ArchiveWriter::raw(const std::vector<std::uint8_t>& data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

}  // namespace tqv
