// Archives as files for the C++ face: read whole into memory, or written.
#include <cstdio>
#include <fstream>
#include <random>

#include "api/status.h"
#include "tqv/tqv.h"

namespace tqv {

Status readArchiveFile(const std::string& path, std::vector<std::uint8_t>* archive, std::uint64_t memoryCap) {
    if (!archive) return invalid("no output");
    archive->clear();
    return guarded([&]() -> Status {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return statusOf(Error(kMsgCantOpen, path));
        const std::streamoff size = in.tellg();
        if (size < 0) return statusOf(Error(kMsgCantOpen, path));
        if (std::uint64_t(size) > memoryCap) return statusOf(Error(kMsgOutOfMemory, {}, "archive larger than the cap"));
        archive->resize(std::size_t(size));
        in.seekg(0);
        if (size > 0 && !in.read(reinterpret_cast<char*>(archive->data()), size)) {
            archive->clear();
            return statusOf(Error(kMsgReadError, {}, "cannot read " + path));
        }
        return {};
    });
}

Status writeArchiveFile(const std::string& path, const std::vector<std::uint8_t>& archive) {
    return guarded([&]() -> Status {
        // Written beside the file under a name of its own, then renamed over
        // it: a failure or an interrupt never leaves part of an archive
        // under the final name.
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", unsigned(std::random_device{}()));
        const std::string part = path + suffix;
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) return statusOf(Error(kMsgCantOpen, path));
        if (!archive.empty()) out.write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
        out.close();
        if (!out || std::rename(part.c_str(), path.c_str()) != 0) {
            std::remove(part.c_str());
            return statusOf(Error(kMsgWriteError, path));
        }
        return {};
    });
}

}  // namespace tqv
