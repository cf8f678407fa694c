#include "front/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tqv::front {

namespace {

// Opens a file that must not exist yet; nullptr (with errno EEXIST when the
// name is taken) otherwise.
std::FILE* createExclusive(const std::string& path) {
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && !f) _close(fd);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && !f) close(fd);
#endif
    return f;
}

}  // namespace

WriteResult Platform::writeFile(const std::string& path, const std::uint8_t* head, std::size_t headBytes,
                                const std::uint8_t* body, std::size_t bodyBytes, bool createNew) {
    std::FILE* f = createNew ? createExclusive(path) : std::fopen(path.c_str(), "wb");
    if (!f) return createNew && errno == EEXIST ? WriteResult::Taken : WriteResult::CannotCreate;
    bool ok = headBytes == 0 || std::fwrite(head, 1, headBytes, f) == headBytes;
    ok = ok && (bodyBytes == 0 || std::fwrite(body, 1, bodyBytes, f) == bodyBytes);
    // Buffered bytes that cannot be stored surface only at the close.
    ok = (std::fclose(f) == 0) && ok;
    if (ok) return WriteResult::Written;
    // A file made here holds nothing of use once a write fell short.
    if (createNew) std::remove(path.c_str());
    return WriteResult::ShortWrite;
}

}  // namespace tqv::front
