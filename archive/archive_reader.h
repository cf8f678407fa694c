// The viewer's reader of a TQV archive: the blocks in order from offset 0,
// walked with the block walker, one image after the other.
//
// Counting follows the viewer: skipImage passes over an image without
// reading its payload, and the reader tells a bad archive from a finished one
// by its failed state (bad) or by its end indicator (no image left). The
// reader fails at a bad block, or when an image cannot be read (which throws
// the reason as a tqv::Error); it then reads nothing more, and failure() says
// why, for the error that reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_source.h"
#include "archive/block_walker.h"
#include "codec/image_buffer.h"

namespace tqv {

// What an image's extra record hands back: the tag and the data, zero-padded
// to a multiple of 4 bytes and at least 4 (a record of 0 bytes gives 4 zeros).
struct ExtraData {
    std::uint32_t tag = 0;
    std::vector<std::uint8_t> data;  // size = the rounded length
};

class ArchiveReader {
public:
    explicit ArchiveReader(std::unique_ptr<ArchiveSource> source, std::uint64_t memoryCap = kDefaultMemoryCap)
        : source_(std::move(source)), memoryCap_(memoryCap) {}

    // True once the reader met a bad block or an image it could not read.
    bool failed() const { return !failure_.empty(); }
    // Why it failed (empty while it has not).
    const std::string& failure() const { return failure_; }
    // True when the reader has not failed and the last block-head read met
    // the end.
    bool atEnd() const { return !failed() && atEnd_; }
    // Back to the first block; false when the reader has failed.
    bool rewind();
    std::uint64_t memoryCap() const { return memoryCap_; }
    // The archive's bytes.
    const ArchiveSource& source() const { return *source_; }

    // Passes over one image and the skip blocks before it, without reading
    // its payload; the reader fails at a bad block.
    void skipImage();
    // False at once when the reader has failed or is at its end; otherwise
    // skipImage, then true when the reader has not failed and is not at its
    // end.
    bool skipAndTest();
    // Reads the next image (decoding a compressed payload); nothing when no
    // image is left. With extraOut, also the image's extra record, or nothing
    // there when it has none. A bad block or an image that cannot be read
    // (readImageBlock) throws its reason, and the reader fails.
    std::optional<ImageBuffer> readImage(std::optional<ExtraData>* extraOut = nullptr);

private:
    // The next image block; nothing at the end (end indicator set) or at a
    // bad block (the reader fails).
    std::optional<ImageBlock> nextBlock();

    std::unique_ptr<ArchiveSource> source_;
    std::string failure_;
    std::uint64_t memoryCap_;
    std::uint64_t position_ = 0;  // of the next block head
    bool atEnd_ = false;
};

// Counts the images as the viewer does: skipAndTest until false. Throws
// "%s: bad file!" (with `path`, and the reader's failure as the reason) when
// the reader failed, "This TQV file contains no images!" when there is none;
// rewinds the reader after.
int countImages(ArchiveReader& reader, const std::string& path);

}  // namespace tqv
