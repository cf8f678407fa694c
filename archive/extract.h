// Extraction of a whole archive to BMP file images, the way the viewer's E
// command produces them: count first (a bad block anywhere is "%s: bad
// file!", no image is "This TQV file contains no images!"), then every image
// in archive order through one converter, so the remembered palette carries
// from image to image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/dib.h"

namespace tqv {

// The 14-byte file header of the DIB built last, followed by the DIB.
std::vector<std::uint8_t> bmpFileBytes(const DibConverter& converter, const std::vector<std::uint8_t>& dib);

// Throws tqv::Error as the viewer would end; `path` names the archive in messages.
std::vector<std::vector<std::uint8_t>> extractAllToBmp(ArchiveReader& reader, const std::string& path);

// Opens the file at `path` ("Can't open file: %s" when it cannot) and extracts it.
std::vector<std::vector<std::uint8_t>> extractFileToBmp(const std::string& path,
                                                        std::uint64_t memoryCap = kDefaultMemoryCap);

}  // namespace tqv
