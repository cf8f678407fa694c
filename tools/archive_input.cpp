/*
 * Reads an archive the same way for its callers whether it comes from a file or from a stream. The
 * constructor settles which: it sets path_ for a file that is read again by name, or leaves path_
 * empty and keeps the stream in bytes_. Later calls branch on path_.empty() alone. openImages has
 * to succeed before decode or decodeAfter, which share decodeAt and the images_ handle; inspect
 * and eachBmp work without that handle.
 */
#include "tools/archive_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace tqv::tool {

namespace {

// The four bytes every block begins with: the marker, an image or skip
// block, the version "2" "0".
bool isBlockHead(const std::uint8_t* b) {
    return b[0] == 0x81 && (b[1] == 0x8A || b[1] == 0x90) && b[2] == '2' && b[3] == '0';
}

// `v` grown to n bytes (the new ones zero in a std::vector, left unfilled in
// FileBytes, for the decoder to write every one). The pixels of a large image are
// written once from end to end: the untouched pages of a fresh block are
// hinted to come in huge pages first, so that filling it costs a few page
// faults rather than one per small page.
template <class Bytes>
void growLarge(Bytes& v, std::size_t n) {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    // With enough capacity nothing moves and no fresh pages are needed; below 2 MiB no whole huge
    // page fits.
    if (n >= kHuge && v.capacity() < n) {
        Bytes fresh;
        fresh.reserve(n);
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(fresh.data());
        // The start rounds up and the end rounds down to 2 MiB, so the hint stays inside this
        // block: at = 0x101000 and n = 0x600000 give 0x200000 to 0x600000.
        const std::uintptr_t first = (at + kHuge - 1) & ~std::uintptr_t(kHuge - 1);
        const std::uintptr_t end = (at + n) & ~std::uintptr_t(kHuge - 1);
#if defined(MADV_HUGEPAGE)
        // An unaligned block just over 2 MiB may hold no whole huge page, and end - first must not
        // wrap. A refused hint changes nothing in the result.
        if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
        // Both this copy and the resize below fit the reserved capacity, so the hinted pages stay
        // in use.
        fresh.assign(v.begin(), v.end());
        v.swap(fresh);
    }
    v.resize(n);
}

}  // namespace

ArchiveInput::ArchiveInput(const std::string& path, std::uint64_t memoryCap) {
    struct stat st;
    const bool fromStdin = path == "-";
    if (fromStdin ? fstat(STDIN_FILENO, &st) != 0 : stat(path.c_str(), &st) != 0)
        throw InputError{InputError::ReadFailed, std::string("cannot open: ") + std::strerror(errno)};
    // stat succeeds on a directory and sets no errno, so the reason is supplied here.
    if (S_ISDIR(st.st_mode)) throw InputError{InputError::ReadFailed, std::string("cannot read: ") + std::strerror(EISDIR)};
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        // Standard input redirected from a file is that file, read from its start.
        path_ = fromStdin ? "/dev/stdin" : path;
        if (access(path_.c_str(), R_OK) != 0)
            throw InputError{InputError::ReadFailed, std::string("cannot open: ") + std::strerror(errno)};
        size_ = std::uint64_t(st.st_size);
        return;
    }
    FileSource stream(path);
    bytes_.resize(4);
    bytes_.resize(stream.read(bytes_.data(), 4));
    // A stream shorter than four bytes must not reach isBlockHead, which reads all four.
    if (bytes_.size() == 4 && isBlockHead(bytes_.data())) {
        for (;;) {
            const std::size_t have = bytes_.size(), step = std::size_t(1) << 20;
            bytes_.resize(have + step);
            const std::size_t got = stream.read(bytes_.data() + have, step);
            bytes_.resize(have + got);
            if (bytes_.size() > memoryCap)
                throw InputError{InputError::OutOfMemory, "Out of memory! (the archive is larger than the memory cap of " +
                                                              std::to_string(memoryCap) + " bytes)"};
            // A read shorter than 1 MiB is taken as the end of the stream. The cap is tested after
            // each step, so the buffer can pass it by about one step before the throw.
            if (got < step) break;
        }
    }
    bytes_.shrink_to_fit();
    size_ = bytes_.size();
}

Status ArchiveInput::inspect(ArchiveInfo* info) const {
    return path_.empty() ? inspectArchive(bytes_, info) : inspectArchiveFile(path_, info);
}

Status ArchiveInput::eachBmp(const std::function<bool(std::size_t, std::size_t, std::vector<std::uint8_t>&)>& sink,
                             const DecodeOptions& options) const {
    return path_.empty() ? decodeArchiveToBmpEach(bytes_, sink, options)
                         : decodeArchiveFileToBmpEach(path_, sink, options);
}

// This object owns the handle; copying is deleted, so no second object closes it.
ArchiveInput::~ArchiveInput() { tqv_close(images_); }

Status ArchiveInput::openImages(std::uint64_t memoryCap) {
    tqv_options options;
    tqv_options_init(&options);
    // Callers run several decodes at once, so one thread per decode keeps the thread counts from
    // multiplying.
    options.threads = 1;
    options.memory_cap = memoryCap;
    tqv_error e{};
    const int code = path_.empty() ? tqv_open_memory(bytes_.data(), bytes_.size(), &options, &images_, &e)
                                   : tqv_open_file(path_.c_str(), &options, &images_, &e);
    if (code != TQV_OK) return Status{code, e.message};
    return {};
}

Status ArchiveInput::decode(std::size_t index, DisplayLayout layout, DisplayImage* image) const {
    *image = {};
    tqv_image_info info{};
    std::uint8_t palette[256 * 3];
    const Status s = decodeAt(index, layout, image->pixels, &info, palette);
    if (!s) return s;
    image->width = info.width;
    image->height = info.height;
    image->layout = layout;
    // pixels started empty, so its size is this image's alone: 120 bytes over 4 rows give 30.
    image->stride = info.height ? image->pixels.size() / info.height : 0;
    if (layout == DisplayLayout::Indexed8)
        image->palette.assign(palette, palette + 3 * (std::size_t(1) << std::min<std::uint32_t>(info.bits_per_pixel, 8)));
    return {};
}

Status ArchiveInput::decodeAfter(std::size_t index, DisplayLayout layout, FileBytes& file) const {
    tqv_image_info info{};
    std::uint8_t palette[256 * 3];
    // The palette is dropped here, so an indexed layout would lose its colours.
    return decodeAt(index, layout, file, &info, palette);
}

template <class Bytes>
Status ArchiveInput::decodeAt(std::size_t index, DisplayLayout layout, Bytes& out,
                              tqv_image_info* info, std::uint8_t* palette) const {
    tqv_error e{};
    if (tqv_get_image_info(images_, index, info, &e) != TQV_OK) return Status{e.code, e.message};
    // The cast needs both enums to number their layouts alike.
    const tqv_layout wanted = tqv_layout(int(layout));
    const std::size_t bytes = tqv_buffer_size(images_, index, wanted, 0);
    // Zero bytes is an error only for an image that has pixels. The extract command answers an
    // invalid-argument status by trying RGBA.
    if (bytes == 0 && info->width != 0 && info->height != 0)
        return Status{TQV_E_INVALID_ARGUMENT, "the layout does not fit this image"};
    const std::size_t start = out.size();
    growLarge(out, start + bytes);
    // growLarge may move the buffer, so out.data() is taken only afterwards.
    if (tqv_decode_into(images_, index, wanted, out.data() + start, bytes, 0, palette, &e) != TQV_OK) {
        // Cuts off partly written pixels, leaving the header bytes that were there before.
        out.resize(start);
        return Status{e.code, e.message};
    }
    return {};
}

}  // namespace tqv::tool
