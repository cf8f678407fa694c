#include "tools/archive_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqv::tool {

namespace {

// The four bytes every block begins with: the marker, an image or skip
// block, the version "2" "0".
bool isBlockHead(const std::uint8_t* b) {
    return b[0] == 0x81 && (b[1] == 0x8A || b[1] == 0x90) && b[2] == '2' && b[3] == '0';
}

}  // namespace

ArchiveInput::ArchiveInput(const std::string& path, std::uint64_t memoryCap) {
    struct stat st;
    const bool fromStdin = path == "-";
    if (fromStdin ? fstat(STDIN_FILENO, &st) != 0 : stat(path.c_str(), &st) != 0)
        throw InputError{InputError::ReadFailed, std::string("cannot open: ") + std::strerror(errno)};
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
    if (bytes_.size() == 4 && isBlockHead(bytes_.data())) {
        for (;;) {
            const std::size_t have = bytes_.size(), step = std::size_t(1) << 20;
            bytes_.resize(have + step);
            const std::size_t got = stream.read(bytes_.data() + have, step);
            bytes_.resize(have + got);
            if (bytes_.size() > memoryCap)
                throw InputError{InputError::OutOfMemory, "Out of memory! (the archive is larger than the memory cap of " +
                                                              std::to_string(memoryCap) + " bytes)"};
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

int ArchiveInput::open(const tqv_options& options, tqv_archive** archive, tqv_error* err) const {
    return path_.empty() ? tqv_open_memory(bytes_.data(), bytes_.size(), &options, archive, err)
                         : tqv_open_file(path_.c_str(), &options, archive, err);
}

}  // namespace tqv::tool
