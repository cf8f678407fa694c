// Writes TQV archives: block heads, image blocks (header, optional extra
// record, stored or compressed payload, palette) and skip blocks, appended to
// a byte vector. Fields the viewer does not interpret are written as zero.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archive/archive_reader.h"
#include "codec/image_buffer.h"
#include "payload/payload.h"

namespace tqv {

struct ExtraRecord {
    std::uint32_t tag = 0;
    std::vector<std::uint8_t> data;  // written as is; its size is the record's length
};

class ArchiveWriter {
public:
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

    // A block head with the given kind and version bytes.
    void blockHead(std::uint8_t kind, std::uint8_t major = kVersionMajor, std::uint8_t minor = kVersionMinor);
    // A skip block holding `data`.
    void skipBlock(const std::vector<std::uint8_t>& data);
    // A complete image block. The payload size written is the size of
    // `payload` (header.payloadSize is not used) unless `payloadSize`
    // overrides it, to write damaged archives.
    void imageBlock(const ImageHeader& header, const std::vector<std::uint8_t>& payload,
                    const std::vector<std::uint8_t>& palette = {}, const std::optional<ExtraRecord>& extra = {},
                    std::optional<std::uint32_t> payloadSize = {});
    // A stored image: the pixel area as payload, the palette when the image has one.
    void storedImage(const ImageBuffer& image, const std::optional<ExtraRecord>& extra = {});
    // A compressed image: `flags` gets the compressed flag (and the extra flag with a record).
    void compressedImage(const ImageBuffer& image, std::uint8_t flags, const std::vector<std::uint8_t>& payload,
                         const std::optional<ExtraRecord>& extra = {});
    // Arbitrary bytes (stray data, truncated blocks).
    void raw(const std::vector<std::uint8_t>& data);

private:
    void put16(std::uint32_t v);
    void put32(std::uint32_t v);
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tqv
