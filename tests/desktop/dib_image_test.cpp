/*
 * Builds small device-independent bitmaps in memory and checks how they are turned into BGRA
 * pictures, BMP files and PNG files. Each test assembles a block with makeDib, often with a colour
 * table from ramp, passes it to a conversion and compares the result with values worked out by
 * hand; at and idx supply the actual and expected pixels. Damaged or empty blocks are covered too,
 * where the conversions must return black pixels or nothing at all. The tests share no state, so
 * they can run in any order.
 */
#include "front/posix/dib_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using tqv::front::BgraImage;
using tqv::front::bmpFileFromDib;
using tqv::front::dibToBgra;
using tqv::front::pngFileFromDib;
using Bytes = std::vector<std::uint8_t>;
using Bgr = std::array<int, 3>;

// Appends the low n bytes of v, least significant first, as DIB header fields are stored: put(d,
// 40, 4) adds 28 00 00 00 in hex.
void put(Bytes& d, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d.push_back(std::uint8_t(v >> (8 * i)));
}

// A packed DIB; `rows` are given top row first, each already padded.
Bytes makeDib(int width, int height, int bitCount, const std::vector<Bytes>& rows, const Bytes& table = {},
              bool topDown = false) {
    Bytes d;
    // A negative height marks rows stored top row first; the cast to unsigned keeps its two's
    // complement bits.
    put(d, 40, 4), put(d, std::uint32_t(width), 4), put(d, std::uint32_t(topDown ? -height : height), 4);
    put(d, 1, 2), put(d, std::uint32_t(bitCount), 2);
    // Six zero fields, compression first, complete the 40-byte header: 4 + 4 + 4 + 2 + 2 + 24.
    for (int i = 0; i < 6; ++i) put(d, 0, 4);
    d.insert(d.end(), table.begin(), table.end());
    if (topDown)
        for (const Bytes& r : rows) d.insert(d.end(), r.begin(), r.end());
    else
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) d.insert(d.end(), it->begin(), it->end());
    return d;
}

// A colour table of `n` entries, entry k = (k, 2k, 3k) mod 256 as blue, green, red.
Bytes ramp(int n) {
    Bytes t;
    for (int k = 0; k < n; ++k) t.insert(t.end(), {std::uint8_t(k), std::uint8_t(2 * k), std::uint8_t(3 * k), 0});
    return t;
}

// Pixels lie four bytes apart with no row padding, so pixel (1, 1) of a picture 3 wide starts at
// byte 16. Each lookup also checks that the fourth byte is opaque. The coordinates are not
// checked, so callers assert the picture's size first where it could differ.
Bgr at(const BgraImage& img, int x, int y) {
    const std::uint8_t* p = &img.pixels[(std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4];
    EXPECT_EQ(p[3], 255);
    return {p[0], p[1], p[2]};
}

// The colour ramp stores for entry k, wrapped to a byte in the same way: idx(200) is (200, 144,
// 88).
Bgr idx(int k) { return {k & 255, 2 * k & 255, 3 * k & 255}; }

// One two-row picture and its expected colours; topPixels and bottomPixels need at least width
// entries, since the loop indexes them by x.
struct DepthCase {
    const char* name;
    int width, bitCount;
    Bytes top, bottom;   // the two rows, padded
    Bytes table;
    std::vector<Bgr> topPixels, bottomPixels;
};

TEST(DibImage, EveryBitCountReadsItsPixelsTopRowFirst) {
    // Worked values: at 1 bit, A0 40 is 1010 0000 01, giving indices 1 0 1 and then zeros up to
    // the last 1. At 3 bits, BC is 101 111 00, giving 5 and 7. At 16 bits, 8000 has only the
    // unused top bit set and shows black. At 12 bits, the little-endian value 0010 shifted right
    // by 4 gives gray 1.
    const std::vector<DepthCase> cases = {
        {"1 bit, leftmost pixel in the top bit", 10, 1, {0xA0, 0x40, 0, 0}, {0x00, 0xC0, 0, 0}, ramp(2),
         {idx(1), idx(0), idx(1), idx(0), idx(0), idx(0), idx(0), idx(0), idx(0), idx(1)},
         {idx(0), idx(0), idx(0), idx(0), idx(0), idx(0), idx(0), idx(0), idx(1), idx(1)}},
        {"3 bits, two to a byte in bits 7-5 and 4-2", 3, 3, {0xBC, 0x40, 0, 0}, {0x14, 0xE0, 0, 0}, ramp(8),
         {idx(5), idx(7), idx(2)}, {idx(0), idx(5), idx(7)}},
        {"4 bits, high nibble first", 3, 4, {0x1F, 0x80, 0, 0}, {0xE2, 0x30, 0, 0}, ramp(16),
         {idx(1), idx(15), idx(8)}, {idx(14), idx(2), idx(3)}},
        {"6 bits, a byte each", 2, 6, {63, 7, 0, 0}, {0, 40, 0, 0}, ramp(64), {idx(63), idx(7)},
         {idx(0), idx(40)}},
        {"5 bits, values beyond the table show black", 2, 5, {31, 200, 0, 0}, {32, 1, 0, 0}, ramp(32),
         {idx(31), {0, 0, 0}}, {{0, 0, 0}, idx(1)}},
        {"8 bits", 3, 8, {255, 0, 128, 0}, {1, 2, 3, 0}, ramp(256), {idx(255), idx(0), idx(128)},
         {idx(1), idx(2), idx(3)}},
        {"16 bits as 5-5-5", 2, 16, {0xFF, 0x7F, 0x00, 0x80}, {0x1F, 0x00, 0xE0, 0x03}, {},
         {{0xF8, 0xF8, 0xF8}, {0, 0, 0}}, {{0xF8, 0, 0}, {0, 0xF8, 0}}},
        {"24 bits", 1, 24, {1, 2, 3, 0}, {4, 5, 6, 0}, {}, {{1, 2, 3}}, {{4, 5, 6}}},
        {"32 bits, fourth byte dropped", 1, 32, {7, 8, 9, 10}, {11, 12, 13, 14}, {}, {{7, 8, 9}}, {{11, 12, 13}}},
        {"12 bits, gray from the top 8 bits", 2, 12, {0xFF, 0x0F, 0x10, 0x00}, {0x00, 0x08, 0, 0}, {},
         {{255, 255, 255}, {1, 1, 1}}, {{128, 128, 128}, {0, 0, 0}}},
        {"48 bits, the first three channels", 1, 48, {1, 2, 3, 4, 5, 6, 0, 0}, {9, 8, 7, 6, 5, 4, 0, 0}, {},
         {{1, 2, 3}}, {{9, 8, 7}}},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Limits of 1000 by 1000 exceed each case's size, so no averaging disturbs the expected
        // colours.
        const BgraImage img = dibToBgra(makeDib(c.width, 2, c.bitCount, {c.top, c.bottom}, c.table), 1000, 1000);
        // A wrong size must stop the test here, because at would otherwise index outside the
        // pixels.
        ASSERT_EQ(img.width, c.width);
        ASSERT_EQ(img.height, 2);
        for (int x = 0; x < c.width; ++x) {
            EXPECT_EQ(at(img, x, 0), c.topPixels[std::size_t(x)]) << "top x=" << x;
            EXPECT_EQ(at(img, x, 1), c.bottomPixels[std::size_t(x)]) << "bottom x=" << x;
        }
    }
}

TEST(DibImage, TopDownRowsAndShortBlocks) {
    // Three bytes of pixel plus one of padding make up the 4-byte row that a DIB requires.
    const Bytes top = {1, 2, 3, 0}, bottom = {4, 5, 6, 0};
    const BgraImage down = dibToBgra(makeDib(1, 2, 24, {top, bottom}, {}, true), 10, 10);
    EXPECT_EQ(at(down, 0, 0), (Bgr{1, 2, 3}));
    EXPECT_EQ(at(down, 0, 1), (Bgr{4, 5, 6}));

    // Rows stored bottom-up: cutting the block loses the top row, which then reads as black.
    Bytes cut = makeDib(1, 2, 24, {top, bottom});
    // Four bytes are exactly one padded row. The height in the header still says 2, so the picture
    // keeps both rows.
    cut.resize(cut.size() - 4);
    const BgraImage shortImg = dibToBgra(cut, 10, 10);
    ASSERT_EQ(shortImg.height, 2);
    EXPECT_EQ(at(shortImg, 0, 0), (Bgr{0, 0, 0}));
    EXPECT_EQ(at(shortImg, 0, 1), (Bgr{4, 5, 6}));

    // A colour table cut short: the missing entries are black.
    Bytes noTable = makeDib(2, 1, 8, {{0, 255, 0, 0}}, ramp(256));
    noTable.resize(40 + 8);
    const BgraImage t = dibToBgra(noTable, 10, 10);
    EXPECT_EQ(at(t, 0, 0), idx(0));
    EXPECT_EQ(at(t, 1, 0), (Bgr{0, 0, 0}));
}

TEST(DibImage, LargerPicturesAreAveragedDownPerDirection) {
    // 4 x 2 pixels of 24 bits: each target pixel of a 2 x 1 result averages a 2 x 2 block.
    const Bytes top = {0, 0, 0, 10, 20, 30, 100, 100, 100, 200, 0, 0};
    const Bytes bottom = {20, 40, 60, 30, 60, 90, 0, 0, 0, 1, 1, 1};
    const Bytes dib = makeDib(4, 2, 24, {top, bottom});
    // The last two arguments are the largest width and height allowed. Blue of the left pixel is
    // (0 + 10 + 20 + 30) / 4 = 15.
    const BgraImage both = dibToBgra(dib, 2, 1);
    ASSERT_EQ(both.width, 2);
    ASSERT_EQ(both.height, 1);
    EXPECT_EQ(at(both, 0, 0), (Bgr{15, 30, 45}));
    EXPECT_EQ(at(both, 1, 0), (Bgr{75, 25, 25}));  // (301 / 4, 101 / 4, 101 / 4) rounded

    // Only the width is reduced: each row keeps its own pixels.
    const BgraImage across = dibToBgra(dib, 2, 100);
    // The height of 2 already fits within 100, so only pairs within a row are averaged: blue is (0
    // + 10) / 2 = 5 above and (20 + 30) / 2 = 25 below.
    ASSERT_EQ(across.height, 2);
    EXPECT_EQ(at(across, 0, 0), (Bgr{5, 10, 15}));
    EXPECT_EQ(at(across, 0, 1), (Bgr{25, 50, 75}));

    // Never enlarged.
    const BgraImage same = dibToBgra(dib, 4000, 4000);
    EXPECT_EQ(same.width, 4);
    EXPECT_EQ(same.height, 2);
}

TEST(DibImage, UnreadableHeadersGiveNothing) {
    Bytes good = makeDib(1, 1, 24, {{1, 2, 3, 0}});
    // Changes one byte in a copy of a valid block, so each refusal below is due to that single
    // field.
    auto patched = [&](std::size_t at, std::uint8_t v) {
        Bytes d = good;
        d[at] = v;
        return d;
    };
    // One byte short of the 40-byte header.
    EXPECT_TRUE(dibToBgra(Bytes(good.begin(), good.begin() + 39), 8, 8).pixels.empty());
    EXPECT_TRUE(dibToBgra(patched(0, 39), 8, 8).pixels.empty());   // header size
    EXPECT_TRUE(dibToBgra(patched(12, 2), 8, 8).pixels.empty());   // planes
    EXPECT_TRUE(dibToBgra(patched(14, 0), 8, 8).pixels.empty());   // bit count
    EXPECT_TRUE(dibToBgra(patched(14, 64), 8, 8).pixels.empty());
    EXPECT_TRUE(dibToBgra(patched(16, 1), 8, 8).pixels.empty());   // compression
    // Byte 7 is the top byte of the little-endian width, so 0x80 there sets its sign bit.
    EXPECT_TRUE(dibToBgra(patched(7, 0x80), 8, 8).pixels.empty()); // negative width
    EXPECT_TRUE(bmpFileFromDib(patched(16, 1)).empty());
    EXPECT_TRUE(pngFileFromDib(patched(16, 1)).empty());
    // No rows: nothing to draw, but still a valid BMP file (PNG has no empty
    // pictures, so the clipboard gets the BMP alone).
    const Bytes empty = makeDib(5, 0, 8, {}, ramp(256));
    EXPECT_TRUE(dibToBgra(empty, 8, 8).pixels.empty());
    // File header, DIB header and the full table of 256 four-byte entries, with no rows after
    // them.
    EXPECT_EQ(bmpFileFromDib(empty).size(), 14u + 40 + 1024);
    EXPECT_TRUE(pngFileFromDib(empty).empty());
    EXPECT_TRUE(pngFileFromDib(makeDib(0, 3, 24, {{}, {}, {}})).empty());
}

// The pixels themselves are compared, depth by depth, where C puts them on
// a desktop's clipboard (clipboard_test.sh); here the file's frame.
TEST(DibImage, PngFileHasThePictureSize) {
    // Three 24-bit pixels take 9 bytes, padded to the 12 given for each row.
    for (const bool topDown : {false, true}) {
        const Bytes png = pngFileFromDib(makeDib(3, 2, 24, {Bytes(12, 7), Bytes(12, 9)}, {}, topDown));
        if (png.empty()) GTEST_SKIP() << "built without libpng: the clipboard offers no PNG";
        // The 8-byte signature and the 25-byte IHDR chunk take up 33 bytes, so the fixed offsets
        // read below are in range.
        ASSERT_GT(png.size(), 33u);
        const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
        // PNG stores its integers most significant byte first, unlike the DIB fields.
        auto be32 = [&](std::size_t at) {
            return std::uint32_t(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
        };
        // The chunk's type follows the signature and a 4-byte length, hence offset 12; width and
        // height come right after it.
        EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        EXPECT_EQ(be32(16), 3u);  // width
        EXPECT_EQ(be32(20), 2u);  // height, whichever way the rows are stored
        EXPECT_EQ(png[24], 8);    // bits per sample
        EXPECT_EQ(png[25], 2);    // truecolour
    }
}

TEST(DibImage, BmpFileHeaderPointsAtTheRows) {
    struct Case {
        int bitCount;
        Bytes table;
        std::uint32_t offBits;
    };
    // Below 24 bits the rows start after a table of four bytes per entry: 4 bits give 16 entries,
    // so 14 + 40 + 64 = 118. At 24 bits there is no table, leaving 54.
    for (const Case& c : {Case{8, ramp(256), 14 + 40 + 1024}, Case{4, ramp(16), 14 + 40 + 64},
                          Case{1, ramp(2), 14 + 40 + 8}, Case{24, {}, 54}}) {
        SCOPED_TRACE(c.bitCount);
        const Bytes dib = makeDib(3, 2, c.bitCount, {Bytes(12, 7), Bytes(12, 9)}, c.table);
        const Bytes file = bmpFileFromDib(dib);
        ASSERT_EQ(file.size(), 14 + dib.size());
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        auto u32 = [&](std::size_t at) {
            return std::uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
        };
        // The header holds the whole file's size at byte 2, zero reserved fields at 6 and the
        // offset of the rows at 10.
        EXPECT_EQ(u32(2), file.size());
        EXPECT_EQ(u32(6), 0u);
        EXPECT_EQ(u32(10), c.offBits);
        // The block must follow the 14-byte file header unchanged.
        EXPECT_TRUE(std::equal(dib.begin(), dib.end(), file.begin() + 14));
    }
}

}  // namespace
