// Writes match-coded archives of synthetic images into the folder given, and
// next to each the BMP files that extracting the same images stored raw gives
// (NAME.<i>.want): whole images of 1 to 32 bits per pixel without a plan,
// with a plan (median residuals and transforms), and per-channel images
// whose planes use channel modes 0 to 3 with and without the fast flag.
#include <random>
#include <string>
#include <vector>

#include "payload/payload.h"
#include "tests/extract_fixture.h"

namespace {

using namespace tqv;
using testsupport::writeExtractFixture;

// Flat blocks, shading with grain, a repeated pattern and noise: literals,
// matches at every level, short and long copies.
ImageBuffer picture(int w, int h, int bpp, std::uint8_t extraFormat, unsigned seed) {
    ImageBuffer im = createImage(std::uint16_t(w), std::uint16_t(h), bpp, (extraFormat & kFormatPalette) != 0, true);
    im.format = std::uint8_t(im.format | (extraFormat & kFormatGray));
    std::mt19937 rng(seed);
    const int levels = bpp < 8 ? 1 << bpp : 256;
    const std::size_t bytesPerPixel = bpp > 8 ? std::size_t((bpp + 7) / 8) : 1;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = im.pixels.data() + std::size_t(y) * im.stride;
        if (bpp < 8) {
            const int perByte = 8 / (bpp == 3 ? 4 : bpp);
            const int bits = bpp == 3 ? 4 : bpp;
            for (std::size_t i = 0; i < im.stride; ++i) row[i] = 0;
            for (int x = 0; x < w; ++x) {
                const int zone = (x / 9 + y / 7) % 3;
                int v = zone == 0 ? 1 : zone == 1 ? (x + y) % levels : int(rng() % std::uint32_t(levels));
                v &= (1 << bpp) - 1;
                row[x / perByte] = std::uint8_t(row[x / perByte] | v << (8 - bits * (x % perByte + 1)));
            }
            continue;
        }
        for (int x = 0; x < w; ++x)
            for (std::size_t c = 0; c < bytesPerPixel; ++c) {
                const int zone = (x / 16 + y / 12) % 4;
                int v;
                if (zone == 0) v = 90 + 40 * int(c);
                else if (zone == 1) v = (x * 3 + y * 2 + int(rng() % 7) + 30 * int(c)) & 255;
                else if (zone == 2) v = ((x / 4) ^ (y / 3)) * 29 + int(c);
                else v = int(rng() % 256);
                if (bpp == 8) v %= levels;
                if ((bpp == 15 || bpp == 16) && c == 1) v &= 0x7F;
                row[std::size_t(x) * bytesPerPixel + c] = std::uint8_t(v);
            }
    }
    for (std::size_t i = 0; i < im.palette.size(); ++i) im.palette[i] = std::uint8_t(i * 71 + 3);
    return im;
}

PayloadOptions whole() { return PayloadOptions::whole(Method::Match, 1); }

// A plan over the whole image: every channel a median residual; channels 1
// and 2 predicted from the ones before them.
PayloadOptions planned(int channels, bool perChannel, int mode, bool fast) {
    PayloadOptions o;
    o.model = false;
    o.plan = true;
    o.perChannel = perChannel;
    o.remapLevel = -1;
    for (int i = 0; i < 4; ++i) {
        o.entry[i].slot = std::uint8_t(i < channels ? i : 0);
        o.entry[i].mode = std::uint8_t(mode);
        o.entry[i].fast = fast;
    }
    if (channels >= 3) {
        o.entry[1].transform = true;
        o.entry[2].transform = true;
        o.entry[2].c1 = 64;
        o.entry[2].c2 = 64;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    bool ok = true;
    ok = ok && writeExtractFixture(dir, "gray8", {picture(70, 50, 8, kFormatGray, 1)}, {whole()});
    ok = ok && writeExtractFixture(dir, "rgb24", {picture(96, 64, 24, 0, 2)}, {whole()});
    ok = ok && writeExtractFixture(dir, "deep", {picture(33, 20, 16, 0, 3), picture(21, 14, 32, 0, 4)}, {whole(), whole()});
    ok = ok && writeExtractFixture(dir, "lowbpp",
                       {picture(37, 21, 1, kFormatPalette, 5), picture(29, 19, 2, kFormatPalette, 6),
                        picture(45, 30, 4, kFormatGray, 7), picture(8, 40, 1, 0, 8), picture(5, 11, 3, 0, 9)},
                       {whole(), whole(), whole(), whole(), whole()});
    ok = ok && writeExtractFixture(dir, "planned",
                       {picture(64, 40, 24, 0, 10), picture(30, 20, 8, kFormatGray, 11), picture(40, 24, 32, 0, 12)},
                       {planned(3, false, 1, false), planned(1, false, 0, false), planned(4, false, 1, false)});
    ok = ok && writeExtractFixture(dir, "perchannel",
                       {picture(64, 48, 24, 0, 13), picture(64, 48, 24, 0, 14), picture(72, 50, 8, kFormatGray, 15),
                        picture(40, 30, 24, 0, 16)},
                       {planned(3, true, 1, true), planned(3, true, 2, true), planned(1, true, 2, false),
                        planned(3, true, 0, true)});
    return ok ? 0 : 1;
}
