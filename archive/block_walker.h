// The block structure of a TQV archive, walked by offsets over an
// ArchiveSource: block heads, image headers and extra-record heads are read,
// payloads and palettes only passed over, so an image is reached without
// reading the ones before it. The walk follows the viewer's count exactly: it
// ends at the end of the data (up to three stray bytes there included) and
// stops at the first block that the viewer's reader refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/archive_source.h"
#include "codec/image_buffer.h"
#include "codec/image_header.h"

namespace tqv {

inline constexpr std::uint8_t kBlockMarker = 0x81;
inline constexpr std::uint8_t kBlockImage = 0x8A;
inline constexpr std::uint8_t kBlockSkip = 0x90;
inline constexpr std::uint8_t kVersionMajor = 0x32;  // "2"
inline constexpr std::uint8_t kVersionMinor = 0x30;  // "0"
inline constexpr std::uint32_t kRawImageTag = 256;

inline constexpr std::size_t kBlockHeadSize = 4;
inline constexpr std::size_t kSkipHeadSize = 8;
inline constexpr std::size_t kImageHeaderSize = 16;
inline constexpr std::size_t kExtraHeadSize = 8;

// Where the parts of one image block stand.
struct ImageBlock {
    std::uint64_t offset = 0;         // of the block head
    ImageHeader header;
    bool hasExtra = false;
    std::uint32_t extraTag = 0;
    std::uint32_t extraLength = 0;    // bytes of the record's data
    std::uint64_t payloadOffset = 0;
    std::uint64_t paletteBytes = 0;   // 3 * 2^bpp with the palette bit, else 0

    int bpp() const { return header.format & kFormatBppMask; }
    std::uint64_t extraDataOffset() const { return payloadOffset - extraLength; }
    std::uint64_t paletteOffset() const { return payloadOffset + header.payloadSize; }
    std::uint64_t end() const { return paletteOffset() + paletteBytes; }
    // An archived raw image, which the viewer refuses once it is read.
    bool isRawImage() const { return hasExtra && extraTag == kRawImageTag; }
};

// One step of the walk: to the next image block, over the skip blocks before it.
struct BlockStep {
    enum Kind { Image, End, Bad } kind = End;
    ImageBlock block;             // when kind is Image
    std::size_t skipBlocks = 0;   // passed over on the way
    std::uint64_t next = 0;       // where the following step starts
    const char* reason = "";      // why the block is bad, when kind is Bad
};

// The step from `offset` (a block head, or the end).
BlockStep nextImageBlock(const ArchiveSource& source, std::uint64_t offset);

// The whole walk from offset 0.
struct BlockMap {
    std::vector<ImageBlock> images;
    std::size_t blocks = 0;       // image and skip blocks before the end or the bad block
    std::size_t skipBlocks = 0;
    bool wellFormed = true;       // false: a bad block follows the images listed
    const char* badReason = "";   // why that block is bad
};

// The list of images counts against memoryCap ("Out of memory!" beyond it):
// a long run of tiny image blocks cannot make it larger than the cap allows.
BlockMap mapBlocks(const ArchiveSource& source, std::uint64_t memoryCap = kDefaultMemoryCap);

// Reads and decodes the image of `block` as the viewer's reader does when it
// reaches it (the extra record's data is checked, not kept): "Read error!"
// for an extra record, payload or palette that the source does not hold
// whole, an extra record larger than the cap, a stored payload larger than the
// pixel area or a payload not consumed exactly; "Out of memory!" beyond
// memoryCap, checked before each allocation. The payload of a source in
// memory is decoded where it stands.
ImageBuffer readImageBlock(const ArchiveSource& source, const ImageBlock& block,
                           std::uint64_t memoryCap = kDefaultMemoryCap);

// readImageBlock for showing the image: an archived raw image is then
// refused ("Can`t process archived raw images!"), once it is read in full, as
// the viewer refuses it.
ImageBuffer readViewableImage(const ArchiveSource& source, const ImageBlock& block,
                              std::uint64_t memoryCap = kDefaultMemoryCap);

}  // namespace tqv
