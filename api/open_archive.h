// An archive opened for reaching its images one by one: the block walk done
// once, each image decoded from its own block (a source in memory where it
// stands), the remembered palette taken from the palette images before it.
// Read-only once made: any number of threads may decode from it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_source.h"
#include "archive/block_walker.h"
#include "output/display_image.h"

namespace tqv {

class OpenArchive {
public:
    // Walks the blocks as the viewer counts them: "%s: bad file!" (with
    // `name`) for a bad block anywhere, "This TQV file contains no images!"
    // for an archive without one, "Out of memory!" when the list of its
    // images alone exceeds memoryCap.
    OpenArchive(std::unique_ptr<ArchiveSource> source, const std::string& name, std::uint64_t memoryCap);

    std::size_t imageCount() const { return map_.images.size(); }
    const ImageBlock& block(std::size_t index) const { return map_.images[index]; }
    const ArchiveSource& source() const { return *source_; }

    // Decodes image `index` alone; "Can`t process archived raw images!" for
    // an archived raw image, once it is read.
    ImageBuffer decode(std::size_t index, std::uint64_t memoryCap) const;
    // The remembered palette as the viewer holds it when it reaches image
    // `index`: what the palette images before it left there.
    RememberedPalette paletteBefore(std::size_t index) const;

private:
    std::unique_ptr<ArchiveSource> source_;
    BlockMap map_;
};

// The method that decodes the block's payload ("stored", "context-model",
// "match", "mode-1", "mode-2", "per-channel", or "none" for a plan whose
// first channel runs no decoder), from its flags and, with a plan, the
// payload head; with `plan`, also the plan in words (empty without one).
const char* methodOf(const ArchiveSource& source, const ImageBlock& block, std::string* plan = nullptr);

}  // namespace tqv
