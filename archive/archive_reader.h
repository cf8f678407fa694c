// The block walker of a TQV archive. There is no file header: blocks follow
// one another from offset 0 to the end of the file. Image blocks hold one
// image each; skip blocks are passed over.
//
// The reader reports no errors of its own: it returns nothing, and tells a
// bad archive from a finished one by closing its stream (bad) or leaving it
// open with the end-of-file indicator set (no image left). It never seeks
// backwards and never re-reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/block_walker.h"
#include "archive/byte_stream.h"
#include "codec/image_buffer.h"
#include "payload/payload.h"

namespace tqv {

// What an image's extra record hands back: the tag and the data, zero-padded
// to a multiple of 4 bytes and at least 4 (a record of 0 bytes gives 4 zeros).
struct ExtraData {
    std::uint32_t tag = 0;
    std::vector<std::uint8_t> data;  // size = the rounded length
};

class ArchiveReader {
public:
    explicit ArchiveReader(std::unique_ptr<ByteStream> stream, std::uint64_t memoryCap = kDefaultMemoryCap)
        : stream_(std::move(stream)), memoryCap_(memoryCap) {}

    // False once the reader has closed the stream (a bad archive).
    bool isOpen() const { return stream_ != nullptr; }
    // True when the stream is open and its end-of-file indicator is set.
    bool atEnd() const { return stream_ && stream_->atEnd(); }
    void close() { stream_.reset(); }
    // Back to the first block; false when the stream is absent or cannot seek.
    bool rewind() { return stream_ && stream_->rewind(); }
    std::uint64_t memoryCap() const { return memoryCap_; }

    // Passes over one image and the skip blocks before it, without decoding.
    void skipImage();
    // False at once when the stream is absent or at its end; otherwise
    // skipImage, then true when the stream is still open and not at its end.
    bool skipAndTest();
    // Reads the next image (decoding a compressed payload). With extraOut,
    // also the image's extra record, or nothing there when it has none.
    // Errors of the payload decoder (tqv::Error) propagate, with the stream closed.
    std::optional<ImageBuffer> readImage(std::optional<ExtraData>* extraOut = nullptr);
    // Copies the next image block as it stands (the skip blocks before it
    // passed over): its head, extra record, payload and palette, as far as
    // the stream holds them, checking nothing beyond the block heads. A reader
    // over these bytes does what readImage would do here, errors included.
    void copyImageBlock(std::vector<std::uint8_t>& out);

private:
    struct Walk {
        ImageHeader header;
        std::uint64_t paletteBytes = 0;
    };
    // Walks over skip blocks to the next image block and reads its header and
    // extra record; nothing when there is none (stream closed if bad).
    std::optional<Walk> walkToImage(std::optional<ExtraData>* extraOut);
    bool readExact(void* dst, std::size_t n);
    // Reads n bytes into `out`, which grows step by step: a length that
    // promises more than the stream holds costs at most one step of memory.
    bool readGrowing(std::vector<std::uint8_t>& out, std::size_t n);
    bool fail();  // closes the stream; returns false

    std::unique_ptr<ByteStream> stream_;
    std::uint64_t memoryCap_;
};

// Counts the images as the viewer does: skipAndTest until false. Throws
// "%s: bad file!" (with `path`) when the reader closed the stream, "This TQV
// file contains no images!" when there is none; rewinds the stream after.
int countImages(ArchiveReader& reader, const std::string& path);

}  // namespace tqv
