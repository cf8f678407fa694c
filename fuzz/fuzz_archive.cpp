// Whole archives: every image decoded and converted as the viewer does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tqv/tqv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> archive(data, data + size);
    tqv::DecodeOptions opt;
    opt.memoryCap = 64u << 20;
    opt.threads = 1;
    std::vector<std::vector<std::uint8_t>> bmps;
    (void)tqv::decodeArchiveToBmp(archive, &bmps, opt);
    tqv::ArchiveInfo info;
    (void)tqv::inspectArchive(archive, &info);
    return 0;
}
