// Writes context-model archives of synthetic images into the folder given,
// and next to each the BMP files that extracting the same images stored raw
// gives (NAME.<i>.want).
#include <algorithm>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tests/contextmodel_support.h"
#include "tests/extract_fixture.h"

namespace {

using namespace tqv;

// `formatBits` carries only the palette and gray flags; the depth comes from the picture. The
// pixel bytes must fit the image made for the same size and depth, since std::copy checks no
// bounds.
ImageBuffer imageOf(const cmtest::Picture& p, std::uint8_t formatBits) {
    ImageBuffer im = createImage(std::uint16_t(p.width), std::uint16_t(p.height), p.depth,
                                 (formatBits & kFormatPalette) != 0, true);
    im.format = std::uint8_t(im.format | (formatBits & kFormatGray));
    const auto px = p.packed();
    std::copy(px.begin(), px.end(), im.pixels.begin());
    // Palette bytes run 7, 60, 113, 166, 219, 16: fixed values, wrapped at 256, so each run writes
    // the same files.
    for (std::size_t i = 0; i < im.palette.size(); ++i) im.palette[i] = std::uint8_t(i * 53 + 7);
    return im;
}

bool archive(const std::string& dir, const std::string& name, const std::vector<ImageBuffer>& images) {
    std::vector<PayloadOptions> options;
    // One entry for each image, in the same order, because the channel count can differ within an
    // archive.
    for (const ImageBuffer& im : images) options.push_back(PayloadOptions::whole(Method::ContextModel, im.channelCount()));
    return testsupport::writeExtractFixture(dir, name, images, options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    bool ok = true;
    // With `ok` on the left of &&, the first failure keeps the later archives from being written,
    // and the exit code becomes 1.
    ok = ok && archive(dir, "gray8", {imageOf(cmtest::graphic(61, 40, 8, 9, 1), kFormatGray)});
    ok = ok && archive(dir, "rgb24", {imageOf(cmtest::photo(96, 64, 24, 2), 0)});
    ok = ok && archive(dir, "rgb16", {imageOf(cmtest::noise(33, 20, 16, 700, 3), 0)});
    ok = ok && archive(dir, "rgb32", {imageOf(cmtest::graphic(21, 14, 32, 30, 4), 0)});
    // One archive mixes depths of 1, 2, 4, 8 and 3 bits, with and without a palette, so moving
    // from one kind of image to the next is covered as well.
    ok = ok && archive(dir, "several",
                       {imageOf(cmtest::graphic(13, 9, 1, 2, 5), 0), imageOf(cmtest::graphic(10, 7, 2, 4, 6), kFormatPalette),
                        imageOf(cmtest::graphic(17, 5, 4, 11, 7), kFormatPalette),
                        imageOf(cmtest::graphic(9, 9, 8, 40, 8), 0), imageOf(cmtest::graphic(7, 3, 3, 5, 9), kFormatGray)});
    return ok ? 0 : 1;
}
