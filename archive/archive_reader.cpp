/*
 * Walks the image blocks of an archive, each step going through nextBlock, which moves the
 * position and updates the end and failure state. Skipping drops the block found, while reading
 * hands it to readImageBlock. A non-empty failure_ is itself the failed state, and nothing here
 * clears it, so not even rewind revives a failed reader.
 */
#include "archive/archive_reader.h"

#include <algorithm>

namespace tqv {

bool ArchiveReader::rewind() {
    if (failed()) return false;
    position_ = 0;
    atEnd_ = false;
    return true;
}

std::optional<ImageBlock> ArchiveReader::nextBlock() {
    if (failed()) return std::nullopt;
    BlockStep step = nextImageBlock(*source_, position_);
    position_ = step.next;
    atEnd_ = step.kind == BlockStep::End;
    // The prefix keeps failure_ non-empty even when the reason is empty.
    if (step.kind == BlockStep::Bad) failure_ = std::string("bad block: ") + step.reason;
    if (step.kind != BlockStep::Image) return std::nullopt;
    return step.block;
}

void ArchiveReader::skipImage() {
    nextBlock();
}

bool ArchiveReader::skipAndTest() {
    if (failed() || atEnd_) return false;
    skipImage();
    return !failed() && !atEnd_;
}

std::optional<ImageBuffer> ArchiveReader::readImage(std::optional<ExtraData>* extraOut) {
    if (extraOut) extraOut->reset();
    if (failed()) throwReadError(failure_.c_str());
    const std::optional<ImageBlock> block = nextBlock();
    if (!block) {
        if (failed()) throwReadError(failure_.c_str());
        return std::nullopt;
    }
    try {
        ImageBuffer image = readImageBlock(*source_, *block, memoryCap_);
        if (extraOut && block->hasExtra) {
            // readImageBlock has checked that the record is there and fits the cap.
            ExtraData extra;
            extra.tag = block->extraTag;
            // Rounds up to a multiple of 4: 5 becomes 8, and 0 is raised to 4. Only extraLength
            // bytes are read, so the padding stays zero.
            extra.data.assign(std::max<std::size_t>(4, (std::size_t(block->extraLength) + 3) & ~std::size_t(3)), 0);
            source_->readAt(block->extraDataOffset(), extra.data.data(), block->extraLength);
            *extraOut = std::move(extra);
        }
        return image;
    } catch (const Error& e) {
        // An empty detail needs a substitute text, or failed() would stay false.
        failure_ = e.detail().empty() ? "image not readable" : e.detail();
        throw;
    } catch (...) {
        failure_ = "image not readable";
        throw;
    }
}

int countImages(ArchiveReader& reader, const std::string& path) {
    int count = 0;
    while (reader.skipAndTest()) ++count;
    // Tested before the count, so a bad first block is reported as a bad file and not as an
    // archive without images.
    if (reader.failed()) throw Error(kMsgBadFile, path, reader.failure());
    if (count == 0) throw Error(kMsgNoImages, {}, "no image block");
    if (!reader.rewind()) throw Error(kMsgBadFile, path, reader.failure());
    return count;
}

}  // namespace tqv
