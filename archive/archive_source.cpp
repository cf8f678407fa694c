/*
 * Reads archive bytes at absolute offsets, from a block of memory or from a file. Memory reads are
 * clipped to the bytes left, and a view hands out a pointer in place. File reads hold the lock
 * while they seek from the start and read, so no call depends on where an earlier one left the
 * stream.
 */
#include "archive/archive_source.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tqv {

std::size_t MemorySource::readAt(std::uint64_t offset, void* dst, std::size_t n) const {
    if (offset >= size_) return 0;
    const std::size_t got = std::size_t(std::min<std::uint64_t>(n, size_ - offset));
    if (got) std::memcpy(dst, data_ + offset, got);
    return got;
}

const std::uint8_t* MemorySource::viewAt(std::uint64_t offset, std::size_t n) const {
    // Testing n against size_ - offset avoids a sum that could wrap. With 10 bytes held, offset 8
    // and n 3 give nullptr, while offset 10 and n 0 still give a pointer, one past the end.
    if (offset > size_ || n > size_ - offset) return nullptr;
    return data_ + offset;
}

std::unique_ptr<FileSource> FileSource::open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    return std::unique_ptr<FileSource>(new FileSource(f));
}

FileSource::~FileSource() { std::fclose(file_); }

bool FileSource::seekTo(std::uint64_t offset) const {
    // fseek takes a long, which may be 32 bits wide: move in steps it can express.
    if (offset > std::uint64_t(INT64_MAX) || std::fseek(file_, 0, SEEK_SET) != 0) return false;
    // With a 32-bit long, offset 3000000000 is reached in steps of 2147483647 and 852516353.
    while (offset != 0) {
        const std::uint64_t step = offset < std::uint64_t(LONG_MAX) ? offset : std::uint64_t(LONG_MAX);
        if (std::fseek(file_, long(step), SEEK_CUR) != 0) return false;
        offset -= step;
    }
    return true;
}

std::size_t FileSource::readAt(std::uint64_t offset, void* dst, std::size_t n) const {
    const std::lock_guard<std::mutex> hold(lock_);
    if (n == 0 || !seekTo(offset)) return 0;
    return std::fread(dst, 1, n, file_);
}

}  // namespace tqv
