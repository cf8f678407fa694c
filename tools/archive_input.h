// The archive a command reads. A file that can seek (a regular file, or
// standard input redirected from one) is read by its block headers, each
// payload only when its image is decoded, so a file of any size costs what
// its images do. A stream (a pipe, a terminal, a device) is read whole first,
// within the memory cap; one that does not begin with a block head is read no
// further than its first four bytes, which already make it a bad archive.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tools/input_source.h"
#include "tqv/tqv.h"
#include "tqv/tqv_c.h"

namespace tqv::tool {

// An allocator whose elements made without a value are left as they are:
// a buffer grown for pixels that are written next is not filled first.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

// The bytes of a file made in memory, grown without being filled.
using FileBytes = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;

class ArchiveInput {
public:
    // Throws InputError: ReadFailed when it cannot be opened or read,
    // OutOfMemory for a stream larger than the memory cap.
    ArchiveInput(const std::string& path, std::uint64_t memoryCap);

    std::uint64_t size() const { return size_; }
    // How the library's messages name the archive ("%s: bad file!").
    std::string libraryName() const { return path_.empty() ? "archive" : path_; }

    // Lists the blocks without decoding.
    Status inspect(ArchiveInfo* info) const;
    // Every image to the viewer's BMP file, in order (see decodeArchiveToBmpEach).
    Status eachBmp(const std::function<bool(std::size_t, std::size_t, std::vector<std::uint8_t>&)>& sink,
                   const DecodeOptions& options) const;
    // Opens the archive for decoding its images one by one (each on one
    // thread, any number of them at once), each within memoryCap.
    Status openImages(std::uint64_t memoryCap);
    // Image `index` as the viewer shows it, in `layout`, decoded straight
    // into `image` (openImages first).
    Status decode(std::size_t index, DisplayLayout layout, DisplayImage* image) const;
    // The same pixels in tight rows, decoded straight into `file` after the
    // bytes it already holds (a header): a file that is the image as shown.
    // `file` is unchanged on failure.
    Status decodeAfter(std::size_t index, DisplayLayout layout, FileBytes& file) const;

    ~ArchiveInput();
    ArchiveInput(const ArchiveInput&) = delete;
    ArchiveInput& operator=(const ArchiveInput&) = delete;

private:
    // Decodes into `out` (a std::vector or FileBytes) after the bytes it holds.
    template <class Bytes>
    Status decodeAt(std::size_t index, DisplayLayout layout, Bytes& out, tqv_image_info* info,
                    std::uint8_t* palette) const;

    std::string path_;      // read by its headers, when not empty
    std::vector<std::uint8_t> bytes_;  // a stream, read whole
    std::uint64_t size_ = 0;
    tqv_archive* images_ = nullptr;
};

}  // namespace tqv::tool
