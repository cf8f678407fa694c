/*
 * Reads bytes front to back from memory or a descriptor behind one interface. Callers use read and
 * skip, which loop over the readSome of the derived class until the request is met or it returns 0
 * for the end. The base class counts the position, while each derived class tracks what it needs
 * to tell how much remains.
 */
#include "tools/input_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tqv::tool {

// A pipe may hand over fewer bytes than asked for, so a short readSome is not taken as the end;
// only 0 is.
std::size_t ByteSource::read(void* dst, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(dst);
    std::size_t got = 0;
    while (got < n) {
        const std::size_t k = readSome(p + got, n - got);
        if (k == 0) break;
        got += k;
    }
    position_ += got;
    return got;
}

// Reads and throws away in blocks of up to 16 KiB, which works on pipes that cannot seek. When it
// returns false, the bytes that were left have been consumed.
bool ByteSource::skip(std::uint64_t n) {
    std::uint8_t buf[1 << 14];
    while (n > 0) {
        const std::size_t step = std::size_t(std::min<std::uint64_t>(n, sizeof buf));
        if (read(buf, step) != step) return false;
        n -= step;
    }
    return true;
}

std::size_t MemorySource::readSome(void* dst, std::size_t n) {
    const std::size_t k = std::min(n, size_ - at_);
    if (k) std::memcpy(dst, data_ + at_, k);
    at_ += k;
    return k;
}

FileSource::FileSource(const std::string& path) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw InputError{InputError::ReadFailed, std::string("cannot open: ") + std::strerror(errno)};
        own_ = true;
    }
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        // Standard input may be a file already read in part, so only the bytes from the current
        // offset on count: at offset 40 of 100, 60 remain.
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        size_ = std::uint64_t(st.st_size) - std::uint64_t(at > 0 ? at : 0);
    } else if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        if (own_) ::close(fd_);
        throw InputError{InputError::ReadFailed, std::string("cannot read: ") + std::strerror(EISDIR)};
    }
}

FileSource::~FileSource() {
    if (own_) ::close(fd_);
}

std::optional<std::uint64_t> FileSource::remaining() const {
    if (!size_) return std::nullopt;
    // A file that grew since it was opened can yield more than size_, so the difference stops at 0
    // instead of wrapping.
    return *size_ > read_ ? *size_ - read_ : 0;
}

std::size_t FileSource::readSome(void* dst, std::size_t n) {
    for (;;) {
        const ssize_t k = ::read(fd_, dst, std::min<std::size_t>(n, std::size_t(1) << 30));
        if (k >= 0) {
            read_ += std::uint64_t(k);
            return std::size_t(k);
        }
        if (errno != EINTR) throw InputError{InputError::ReadFailed, std::string("cannot read: ") + std::strerror(errno)};
    }
}

}  // namespace tqv::tool
