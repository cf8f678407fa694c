// The encoder's choice of method and plan: Auto keeps the smallest payload
// of everything a single method would give, and the plans it fits to an
// image (coding order, relations between channels, their weights and
// biases) decode back to the same pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tqv/tqv.h"

namespace {

// A smooth random field (the sum of a few drifting waves plus noise), the
// kind of surface the predictive methods are built for.
std::vector<int> field(int w, int h, std::uint32_t seed, int noise) {
    std::mt19937 rng(seed);
    std::vector<int> f(std::size_t(w) * h);
    const int fx = int(rng() % 7) + 3, fy = int(rng() % 5) + 2;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = 128 + ((x * fx + y * fy) % 120) - ((x * y / 9) % 40) + int(rng() % unsigned(2 * noise + 1)) - noise;
            f[std::size_t(y) * w + x] = std::clamp(v, 0, 255);
        }
    return f;
}

tqv::Picture blank(int w, int h, int bpp) {
    tqv::Picture p;
    p.width = std::uint16_t(w);
    p.height = std::uint16_t(h);
    p.bitsPerPixel = bpp;
    p.stride = tqv::pictureStride(p.width, bpp);
    p.pixels.assign(std::size_t(p.stride) * h, 0);
    return p;
}

// Colour pixels (blue, green, red[, fourth]) from three fields where red
// follows blue closely and green is a lopsided mix of both: not the plan a
// fixed "green first" would pick; a fourth channel follows their mean.
tqv::Picture colourPicture(int w, int h, int channels) {
    tqv::Picture p = blank(w, h, 8 * channels);
    const std::vector<int> b = field(w, h, 11, 3), g = field(w, h, 12, 2);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::uint8_t* px = p.pixels.data() + i * std::size_t(channels);
        px[0] = std::uint8_t(b[i]);
        px[2] = std::uint8_t(std::clamp(b[i] + 9 + int(rng() % 5), 0, 255));
        px[1] = std::uint8_t(std::clamp((100 * b[i] + 28 * g[i]) / 128 + int(rng() % 3), 0, 255));
        if (channels == 4) px[3] = std::uint8_t(std::min(255, (px[0] + px[1] + px[2]) / 3 + int(rng() % 4)));
    }
    return p;
}

tqv::Picture grayPicture(int w, int h) {
    tqv::Picture p = blank(w, h, 8);
    p.grayscale = true;
    const std::vector<int> f = field(w, h, 21, 4);
    std::copy(f.begin(), f.end(), p.pixels.begin());
    return p;
}

// 4-bit palette: large flat areas and stripes.
tqv::Picture palettePicture(int w, int h) {
    tqv::Picture p = blank(w, h, 4);
    p.hasPalette = true;
    p.palette.resize(3 * 16);
    for (int k = 0; k < 48; ++k) p.palette[std::size_t(k)] = std::uint8_t(k * 5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = (x / 7 + y / 5) % 3 == 0 ? (x + y) % 16 : (y / 8) % 4;
            std::uint8_t& byte = p.pixels[std::size_t(y) * p.stride + std::size_t(x) / 2];
            byte = std::uint8_t(byte | (x % 2 ? v : v << 4));
        }
    return p;
}

// 16 bits per pixel, 5-5-5: two byte channels.
tqv::Picture picture555(int w, int h) {
    tqv::Picture p = blank(w, h, 16);
    const std::vector<int> f = field(w, h, 31, 2);
    for (std::size_t i = 0; i < f.size(); ++i) {
        const int r = f[i] >> 3, g = (f[i] + 20) >> 3 & 31, b = (255 - f[i]) >> 3;
        const int v = r << 10 | g << 5 | b;
        p.pixels[2 * i] = std::uint8_t(v);
        p.pixels[2 * i + 1] = std::uint8_t(v >> 8);
    }
    return p;
}

struct Packed {
    bool ok = false;
    std::size_t bytes = 0;
    std::string method;
    std::vector<std::uint8_t> archive;
};

Packed pack(const tqv::Picture& p, tqv::PackMethod m, int effort = 7, double decodeSpeed = 0) {
    tqv::EncodeOptions o;
    o.method = m;
    o.effort = effort;
    o.decodeSpeed = decodeSpeed;
    Packed r;
    std::vector<tqv::EncodeReport> reports;
    r.ok = tqv::encodeArchive({p}, o, &r.archive, &reports).ok();
    if (r.ok) {
        r.bytes = reports.at(0).payloadBytes;
        r.method = reports.at(0).method;
    }
    return r;
}

void expectDecodesTo(const std::vector<std::uint8_t>& archive, const tqv::Picture& p) {
    std::vector<tqv::Picture> back;
    ASSERT_TRUE(tqv::decodeArchive(archive, &back).ok());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].bitsPerPixel, p.bitsPerPixel);
    EXPECT_TRUE(back[0].pixels == p.pixels);
}

TEST(TuningAuto, NeverLargerThanAnySingleMethod) {
    const struct {
        const char* name;
        tqv::Picture picture;
    } cases[] = {
        {"rgb", colourPicture(61, 43, 3)},   {"rgba", colourPicture(40, 30, 4)}, {"gray", grayPicture(57, 41)},
        {"palette", palettePicture(45, 33)}, {"555", picture555(39, 28)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Packed automatic = pack(c.picture, tqv::PackMethod::Auto);
        ASSERT_TRUE(automatic.ok);
        expectDecodesTo(automatic.archive, c.picture);
        int methods = 0;
        for (tqv::PackMethod m : {tqv::PackMethod::Stored, tqv::PackMethod::ContextModel, tqv::PackMethod::Match,
                                  tqv::PackMethod::Mode1, tqv::PackMethod::Mode2}) {
            const Packed single = pack(c.picture, m);
            if (!single.ok) continue;  // the method cannot code this depth
            ++methods;
            EXPECT_LE(automatic.bytes, single.bytes) << single.method;
        }
        EXPECT_GE(methods, 3);
    }
}

// The plans fitted to the colour image (any coding order, weights other
// than halves, a fourth channel from all three, biases that centre the
// differences) come back exactly, and
// they beat the fixed green-first plan that the fit starts from.
TEST(TuningAuto, FittedColourPlansDecodeBack) {
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const tqv::Picture p = colourPicture(64, 48, channels);
        for (tqv::PackMethod m : {tqv::PackMethod::Mode1, tqv::PackMethod::Mode2}) {
            tqv::EncodeOptions o;
            o.method = m;
            std::vector<std::uint8_t> archive;
            std::vector<tqv::EncodeReport> reports;
            ASSERT_TRUE(tqv::encodeArchive({p}, o, &archive, &reports).ok());
            const tqv::EncodeReport& r = reports.at(0);
            EXPECT_NE(r.method.find("fitted plan"), std::string::npos) << r.method;
            if (channels == 4) {
                EXPECT_NE(r.method.find("alpha from"), std::string::npos) << r.method;
            }
            std::size_t green = 0;
            for (const std::string& n : r.notes)
                if (n.find(", green first: ") != std::string::npos) green = std::stoul(n.substr(n.rfind(": ") + 2));
            EXPECT_GT(green, 0u);
            EXPECT_LT(r.payloadBytes, green);
            expectDecodesTo(archive, p);
        }
    }
}

}  // namespace

// Images too small for the samples the search and the preselection take
// (down to a single pixel or none) still come back exactly.
TEST(TuningAuto, TinyImagesComeBack) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}, {1, 5}, {3, 2}, {300, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        for (int channels : {2, 3, 4}) {
            tqv::Picture p = blank(w, h, 8 * channels);
            for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = std::uint8_t(i * 37 + i / 3);
            const Packed automatic = pack(p, tqv::PackMethod::Auto);
            ASSERT_TRUE(automatic.ok);
            expectDecodesTo(automatic.archive, p);
        }
    }
}

// Images without pixels (no rows, or rows without pixels) are stored
// whatever the method asked for: no coder is defined on an empty plane.
TEST(TuningAuto, ImagesWithoutPixelsAreStored) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{4, 0}, {0, 4}, {0, 0}}) {
        for (int bpp : {8, 24, 32}) {
            for (auto m : {tqv::PackMethod::Auto, tqv::PackMethod::ContextModel, tqv::PackMethod::Match,
                           tqv::PackMethod::Mode1, tqv::PackMethod::Mode2}) {
                for (bool perChannel : {false, true}) {
                    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(bpp) +
                                 " bpp, method " + std::to_string(int(m)) + (perChannel ? ", per channel" : ""));
                    const tqv::Picture p = blank(w, h, bpp);
                    tqv::EncodeOptions o;
                    o.method = m;
                    o.perChannel = perChannel;
                    std::vector<std::uint8_t> archive;
                    std::vector<tqv::EncodeReport> reports;
                    ASSERT_TRUE(tqv::encodeArchive({p}, o, &archive, &reports).ok());
                    EXPECT_EQ(reports.at(0).method, "stored");
                    expectDecodesTo(archive, p);
                }
            }
        }
    }
}

// An image of more than twice the preselection sample: the candidates are
// ranked on the sample, only the best are coded in full, and the one kept
// still reads back.
TEST(TuningAuto, PreselectedImageComesBack) {
    const tqv::Picture p = grayPicture(420, 330);
    tqv::EncodeOptions o;
    std::vector<std::uint8_t> archive;
    std::vector<tqv::EncodeReport> reports;
    ASSERT_TRUE(tqv::encodeArchive({p}, o, &archive, &reports).ok());
    int dropped = 0;
    for (const std::string& n : reports.at(0).notes) dropped += n.find("not a finalist") != std::string::npos;
    EXPECT_GE(dropped, 2);
    expectDecodesTo(archive, p);
}

// Gray pixels stored as colour cost what the gray image costs: one plane is
// coded, the other two channels repeat it.
TEST(TuningAuto, GrayInColourCodesOnePlane) {
    const tqv::Picture gray = grayPicture(70, 50);
    tqv::Picture colour = blank(70, 50, 24);
    for (std::size_t i = 0; i < gray.pixels.size(); ++i)
        for (int c = 0; c < 3; ++c) colour.pixels[3 * i + std::size_t(c)] = gray.pixels[i];
    const Packed g = pack(gray, tqv::PackMethod::Auto), c = pack(colour, tqv::PackMethod::Auto);
    ASSERT_TRUE(g.ok && c.ok);
    EXPECT_NE(c.method.find("copied"), std::string::npos) << c.method;
    EXPECT_LE(c.bytes, g.bytes + 2);
    expectDecodesTo(c.archive, colour);
}

// Decoders from the fastest to the slowest, by the name of what was kept.
int decodeRank(const std::string& method) {
    const char* kinds[] = {"stored", "match", "mode-1", "context-model", "mode-2"};
    for (int k = 0; k < 5; ++k)
        if (method.rfind(kinds[k], 0) == 0) return k;
    return -1;
}

// Lower effort levels leave the slower encoders out of the automatic choice
// (a forced method keeps them), and every level's archive reads back.
TEST(TuningAuto, EffortLevelsLeaveSlowerMethodsOut) {
    const tqv::Picture p = colourPicture(61, 43, 3);
    std::size_t previous = SIZE_MAX;
    for (int effort = 1; effort <= 9; ++effort) {
        SCOPED_TRACE(effort);
        const Packed r = pack(p, tqv::PackMethod::Auto, effort);
        ASSERT_TRUE(r.ok);
        expectDecodesTo(r.archive, p);
        const int rank = decodeRank(r.method);
        if (effort <= 5) {
            EXPECT_LT(rank, 4) << r.method;
        }
        if (effort <= 3) {
            EXPECT_NE(rank, 3) << r.method;
        }
        if (effort <= 1) {
            EXPECT_LT(rank, 2) << r.method;
        }
        if (effort >= 5) {
            EXPECT_LE(r.bytes, previous) << r.method;  // more searching never loses
        }
        previous = r.bytes;
    }
    EXPECT_EQ(decodeRank(pack(p, tqv::PackMethod::Mode2, 1).method), 4);
    EXPECT_FALSE(pack(p, tqv::PackMethod::Auto, 0).ok);
    EXPECT_FALSE(pack(p, tqv::PackMethod::Auto, 10).ok);
}

// With a decode-speed share, a method slower to decode is kept only when it
// is more than the share smaller than the best of every faster one.
TEST(TuningAuto, DecodeSpeedShareKeepsFasterMethods) {
  for (const tqv::Picture& p : {colourPicture(61, 43, 3), grayPicture(57, 41)}) {
    SCOPED_TRACE(p.bitsPerPixel);
    std::size_t best[5];
    const tqv::PackMethod byRank[5] = {tqv::PackMethod::Stored, tqv::PackMethod::Match, tqv::PackMethod::Mode1,
                                       tqv::PackMethod::ContextModel, tqv::PackMethod::Mode2};
    for (int k = 0; k < 5; ++k) {
        const Packed r = pack(p, byRank[k]);
        ASSERT_TRUE(r.ok);
        best[k] = r.bytes;
    }
    for (double share : {0.0, 0.02, 0.1, 0.3, 0.6}) {
        SCOPED_TRACE(share);
        int expected = 0;
        for (int k = 1; k < 5; ++k)
            if (share == 0 ? best[k] < best[expected] : double(best[k]) < (1 - share) * double(best[expected]))
                expected = k;
        const Packed r = pack(p, tqv::PackMethod::Auto, 7, share);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(decodeRank(r.method), expected) << r.method;
        EXPECT_EQ(r.bytes, best[expected]);
        expectDecodesTo(r.archive, p);
    }
  }
}
