// The fixtures of the end-to-end runs that extract compressed archives with
// the viewer (tests/extract_fixture.sh): NAME.tqv holds compressed images,
// NAME.<i>.want the BMP file that extracting image i stored raw gives.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/archive_source.h"
#include "output/extract.h"
#include "payload/payload.h"
#include "tests/test_support.h"

namespace tqv::testsupport {

// Writes DIR/NAME.tqv, image k compressed with options[k], and the
// NAME.<i>.want files next to it.
inline bool writeExtractFixture(const std::string& dir, const std::string& name, const std::vector<ImageBuffer>& images,
                                const std::vector<PayloadOptions>& options) {
    ArchiveWriter compressed, stored;
    for (std::size_t k = 0; k < images.size(); ++k) {
        EncodedPayload enc;
        try {
            enc = encodePayload(images[k], options[k]);
        } catch (const EncodeRefusal& r) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), r.reason().c_str());
            return false;
        }
        compressed.compressedImage(images[k], enc.flags, enc.bytes);
        stored.storedImage(images[k]);
    }
    ArchiveReader reader(std::make_unique<BufferSource>(stored.bytes()));
    const auto bmps = extractAllToBmp(reader, name);
    bool ok = writeFile(dir + "/" + name + ".tqv", compressed.bytes());
    for (std::size_t i = 0; i < bmps.size(); ++i)
        ok = ok && writeFile(dir + "/" + name + "." + std::to_string(i) + ".want", bmps[i]);
    return ok;
}

}  // namespace tqv::testsupport
