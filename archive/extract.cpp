#include "archive/extract.h"

namespace tqv {

std::vector<std::uint8_t> bmpFileBytes(const DibConverter& converter, const std::vector<std::uint8_t>& dib) {
    std::vector<std::uint8_t> bmp(converter.fileHeader().begin(), converter.fileHeader().end());
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    return bmp;
}

std::vector<std::vector<std::uint8_t>> extractAllToBmp(ArchiveReader& reader, const std::string& path) {
    const int count = countImages(reader, path);
    DibConverter converter(reader.memoryCap());
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = 0; i < count; ++i) files.push_back(bmpFileBytes(converter, converter.readImageAsDib(reader)));
    return files;
}

std::vector<std::vector<std::uint8_t>> extractFileToBmp(const std::string& path, std::uint64_t memoryCap) {
    auto stream = FileStream::open(path);
    if (!stream) throw Error(kMsgCantOpen, path, "cannot open the archive");
    ArchiveReader reader(std::move(stream), memoryCap);
    return extractAllToBmp(reader, path);
}

}  // namespace tqv
