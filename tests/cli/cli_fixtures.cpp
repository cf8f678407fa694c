// Writes the small archives that the end-to-end runs of the viewer use.
#include <cstdio>
#include <string>

#include "archive/archive_writer.h"
#include "tests/test_support.h"

namespace {

using namespace tqv;

// Byte i is seed + 13 * i modulo 256, so seed 250 gives 250, 7, 20. The pattern needs no input
// file and is the same on each run.
ImageBuffer gray8(int w, int h, std::uint8_t seed) {
    ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), 8, false, true);
    img.format |= kFormatGray;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(seed + i * 13);
    return img;
}

bool save(const std::string& dir, const char* name, const std::vector<std::uint8_t>& bytes) {
    return tqv::testsupport::writeFile(dir + "/" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cli_fixtures DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    ArchiveWriter one;
    one.storedImage(gray8(5, 3, 1));
    // `&=` lets the later archives be written even after one failure; the exit code reports it at
    // the end.
    ok &= save(dir, "one.tqv", one.bytes());

    ArchiveWriter three;
    three.storedImage(gray8(5, 3, 1));
    three.skipBlock({1, 2, 3});
    three.storedImage(gray8(2, 7, 50));
    three.storedImage(gray8(9, 1, 99));
    ok &= save(dir, "three.tqv", three.bytes());

    ok &= save(dir, "empty.tqv", {});

    // Works on a copy, so the image in front stays whole and only the four zero bytes after it
    // differ from one.tqv.
    ArchiveWriter bad = one;
    bad.raw({0, 0, 0, 0});
    ok &= save(dir, "bad.tqv", bad.bytes());

    ArchiveWriter truncated;
    // 5 x 3 pixels at 8 bits need the 15 bytes given as the last argument, but only three are
    // supplied.
    truncated.imageBlock(ImageHeader{5, 3, 8 | kFormatGray, 0, 0}, {1, 2, 3}, {}, {}, 15);
    ok &= save(dir, "truncated.tqv", truncated.bytes());

    ArchiveWriter raw;
    raw.storedImage(gray8(5, 3, 1), ExtraRecord{kRawImageTag, {'r', 'a', 'w'}});
    ok &= save(dir, "raw.tqv", raw.bytes());

    // 65535 x 65535 pixels of 4 bytes: far beyond what one image may take.
    ArchiveWriter huge;
    huge.imageBlock(ImageHeader{65535, 65535, 32, 0, 0}, {1, 2, 3, 4});
    ok &= save(dir, "huge.tqv", huge.bytes());

    // perror reads errno, so the reason printed is that of the last call that set it.
    if (!ok) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
