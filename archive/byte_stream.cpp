/*
 * Reads an archive front to back from a file or from memory, with forward skips and a return to
 * the start. Both streams track a logical position, which bounds how far a skip may go.
 * MemoryStream keeps its own end flag to match what feof gives for the file.
 */
#include "archive/byte_stream.h"

#include <climits>
#include <cstring>

namespace tqv {

namespace {
// Largest offset a stream position may reach; beyond it a forward move is refused.
constexpr std::uint64_t kMaxPosition = std::uint64_t(INT64_MAX);
}  // namespace

std::unique_ptr<FileStream> FileStream::open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    return std::unique_ptr<FileStream>(new FileStream(f));
}

FileStream::~FileStream() { std::fclose(file_); }

std::size_t FileStream::read(void* dst, std::size_t n) {
    const std::size_t got = std::fread(dst, 1, n, file_);
    position_ += got;
    return got;
}

bool FileStream::atEnd() const { return std::feof(file_) != 0; }

bool FileStream::skip(std::uint64_t n) {
    if (n > kMaxPosition - position_) return false;
    // fseek takes a long, which may be 32 bits wide: move in steps it can express.
    std::uint64_t left = n;
    // The body runs once even for n == 0, because the seek itself is what clears the end-of-file
    // indicator.
    do {
        const std::uint64_t step = left < std::uint64_t(LONG_MAX) ? left : std::uint64_t(LONG_MAX);
        if (std::fseek(file_, long(step), SEEK_CUR) != 0) return false;
        left -= step;
    } while (left != 0);
    position_ += n;
    return true;
}

bool FileStream::rewind() {
    if (std::fseek(file_, 0, SEEK_SET) != 0) return false;
    position_ = 0;
    return true;
}

std::size_t MemoryStream::read(void* dst, std::size_t n) {
    const std::uint64_t size = bytes_.size();
    // A skip may have left the position beyond the data; that counts as nothing left.
    const std::uint64_t left = position_ < size ? size - position_ : 0;
    const std::size_t got = n < left ? n : std::size_t(left);
    if (got) std::memcpy(dst, bytes_.data() + position_, got);
    position_ += got;
    // Taking exactly the last bytes does not set the flag: with 4 left, reading 4 leaves it clear
    // and reading 5 sets it.
    if (got < n) atEnd_ = true;
    return got;
}

bool MemoryStream::skip(std::uint64_t n) {
    if (n > kMaxPosition - position_) return false;
    position_ += n;
    atEnd_ = false;
    return true;
}

bool MemoryStream::rewind() {
    position_ = 0;
    atEnd_ = false;
    return true;
}

}  // namespace tqv
