#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "archive/archive_writer.h"
#include "output/dib.h"
#include "common/little_endian.h"

namespace tqv {
namespace {

// The 32-bit field at `at` of a DIB or a BMP file header.
std::uint32_t u32(const auto& bytes, std::size_t at) { return loadLe32(bytes.data() + at); }
int bitCount(const std::vector<std::uint8_t>& dib) { return loadLe16(dib.data() + 14); }

ImageBuffer image(int w, int h, int bpp, std::uint8_t extraBits, std::vector<std::uint8_t> pixels = {}) {
    ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), bpp, (extraBits & kFormatPalette) != 0, true);
    img.format |= extraBits;
    if (pixels.empty()) pixels.assign(img.pixelBytes, 0);
    EXPECT_EQ(pixels.size(), img.pixelBytes);
    img.pixels = pixels;
    return img;
}

// Colour-table entry k of a DIB as blue, green, red, reserved.
std::array<std::uint8_t, 4> entry(const std::vector<std::uint8_t>& dib, int k) {
    std::array<std::uint8_t, 4> e;
    std::memcpy(e.data(), dib.data() + 40 + 4 * k, 4);
    return e;
}

TEST(DibTest, GrayRamps) {
    // Gray levels k * (256 >> bpp); a 2-bit image keeps its four levels in
    // its 4-bit DIB, the other twelve entries black.
    const struct {
        int bpp;
        int dibBpp;
        std::vector<int> levels;  // the first entries; the rest of a 4-bit table after 2-bit levels is zero
    } cases[] = {
        {1, 1, {0, 128}},
        {2, 4, {0, 64, 128, 192, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {3, 3, {0, 32, 64, 96, 128, 160, 192, 224}},
        {4, 4, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpp);
        DibConverter conv;
        const auto dib = conv.imageToDib(image(3, 2, c.bpp, kFormatGray));
        ASSERT_EQ(bitCount(dib), c.dibBpp);
        ASSERT_EQ(c.levels.size(), std::size_t(1) << c.dibBpp);
        for (std::size_t k = 0; k < c.levels.size(); ++k) {
            const auto g = std::uint8_t(c.levels[k]);
            EXPECT_EQ(entry(dib, int(k)), (std::array<std::uint8_t, 4>{g, g, g, 0})) << "entry " << k;
        }
        EXPECT_EQ(conv.rememberedPalette(), RememberedPalette{});
    }
    DibConverter conv;
    const auto dib8 = conv.imageToDib(image(1, 1, 8, kFormatGray));
    for (int k = 0; k < 256; ++k) ASSERT_EQ(entry(dib8, k)[1], k);
    // Grayscale wins over a palette, which is then not remembered.
    const auto both = conv.imageToDib(image(1, 1, 8, kFormatGray | kFormatPalette));
    EXPECT_EQ(entry(both, 255), (std::array<std::uint8_t, 4>{255, 255, 255, 0}));
    EXPECT_EQ(conv.rememberedPalette(), RememberedPalette{});
}

TEST(DibTest, RememberedPaletteAcrossImages) {
    DibConverter conv;
    // Before any palette image: all black.
    auto plain = conv.imageToDib(image(2, 1, 8, 0, {1, 2}));
    for (int k = 0; k < 256; ++k) ASSERT_EQ(entry(plain, k), (std::array<std::uint8_t, 4>{}));

    ImageBuffer pal = image(2, 1, 4, kFormatPalette, {0x12});
    for (std::size_t i = 0; i < pal.palette.size(); ++i) pal.palette[i] = std::uint8_t(i + 1);
    auto dib4 = conv.imageToDib(pal);
    EXPECT_EQ(entry(dib4, 15), (std::array<std::uint8_t, 4>{46, 47, 48, 0}));

    // A 2-bit grayscale image leaves the remembered palette as it is.
    conv.imageToDib(image(4, 1, 2, kFormatGray, {0x1B}));
    plain = conv.imageToDib(image(2, 1, 8, 0, {1, 2}));
    EXPECT_EQ(entry(plain, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 0}));
    EXPECT_EQ(entry(plain, 15), (std::array<std::uint8_t, 4>{46, 47, 48, 0}));
    EXPECT_EQ(entry(plain, 16), (std::array<std::uint8_t, 4>{}));

    // A 2-bit palette image writes 16 entries, the last 12 black.
    ImageBuffer pal2 = image(4, 1, 2, kFormatPalette, {0x1B});
    for (std::size_t i = 0; i < 12; ++i) pal2.palette[i] = std::uint8_t(100 + i);
    auto dib2 = conv.imageToDib(pal2);
    EXPECT_EQ(entry(dib2, 3), (std::array<std::uint8_t, 4>{109, 110, 111, 0}));
    EXPECT_EQ(entry(dib2, 4), (std::array<std::uint8_t, 4>{}));
    const auto plain1 = conv.imageToDib(image(1, 1, 4, 0, {0}));
    EXPECT_EQ(entry(plain1, 0), (std::array<std::uint8_t, 4>{100, 101, 102, 0}));
    EXPECT_EQ(entry(plain1, 15), (std::array<std::uint8_t, 4>{}));
}

TEST(DibTest, TwoBitPixelsSpreadToNibbles) {
    // Width 4: one source byte a b c d becomes (a,b) (c,d), then two zero bytes.
    // Width 9: three source bytes per row, six output bytes, two zero bytes.
    DibConverter conv;
    const auto dib = conv.imageToDib(image(4, 2, 2, kFormatPalette, {0x1B, 0xE4}));
    ASSERT_EQ(bitCount(dib), 4);
    EXPECT_EQ(u32(dib, 20), 8u);
    const std::vector<std::uint8_t> rows(dib.begin() + 40 + 64, dib.end());
    EXPECT_EQ(rows, (std::vector<std::uint8_t>{0x32, 0x10, 0, 0, 0x01, 0x23, 0, 0}));

    const auto wide = conv.imageToDib(image(9, 1, 2, 0, {0xFF, 0x5A, 0xC0}));
    const std::vector<std::uint8_t> row(wide.begin() + 40 + 64, wide.end());
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0x33, 0x33, 0x11, 0x22, 0x30, 0x00, 0, 0}));
}

TEST(DibTest, DeepPixelsBecome24Bits) {
    const struct {
        int bpp;
        std::vector<std::uint8_t> pixels;  // one row
        std::vector<std::uint8_t> bgr;
    } cases[] = {
        {16, {0xFF, 0x7F, 0x00, 0x80, 0x1F, 0x00, 0xE0, 0x03}, {0xF8, 0xF8, 0xF8, 0, 0, 0, 0xF8, 0, 0, 0, 0xF8, 0}},
        {15, {0x00, 0x7C, 0x21, 0x84, 0x00, 0x00, 0x00, 0x00}, {0, 0, 0xF8, 8, 8, 8, 0, 0, 0, 0, 0, 0}},
        {32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}},
        {24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpp);
        DibConverter conv;
        const auto dib = conv.imageToDib(image(4, 1, c.bpp, 0, c.pixels));
        EXPECT_EQ(bitCount(dib), 24);
        EXPECT_EQ(u32(conv.fileHeader(), 10), 54u);
        EXPECT_EQ(std::vector<std::uint8_t>(dib.begin() + 40, dib.end()), c.bgr);
    }
}

TEST(DibTest, RowsBottomUpAndPadded) {
    // 24-bit width 1: rows of 3 bytes become 4; the DIB's last row is the image's first.
    DibConverter conv;
    const auto dib = conv.imageToDib(image(1, 3, 24, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(u32(dib, 4), 1u);
    EXPECT_EQ(u32(dib, 8), 3u);
    EXPECT_EQ(u32(dib, 20), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(dib.begin() + 40, dib.end()),
              (std::vector<std::uint8_t>{7, 8, 9, 0, 4, 5, 6, 0, 1, 2, 3, 0}));
    const auto& fh = conv.fileHeader();
    EXPECT_EQ(fh[0], 'B');
    EXPECT_EQ(fh[1], 'M');
    EXPECT_EQ(u32(fh, 2), 14 + 40 + 12u);
    EXPECT_EQ(u32(fh, 6), 0u);
    EXPECT_EQ(u32(fh, 10), 54u);

    // Depths without a conversion keep their rows: 12 bits, two bytes a pixel.
    const auto deep = conv.imageToDib(image(3, 1, 12, 0, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bitCount(deep), 12);
    EXPECT_EQ(std::vector<std::uint8_t>(deep.begin() + 40, deep.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST(DibTest, EmptyImages) {
    const struct {
        int w, h, bpp;
        std::uint32_t fileSize;
    } cases[] = {{5, 0, 8, 54 + 1024}, {0, 5, 24, 54}, {7, 0, 2, 54 + 64}, {0, 0, 16, 54}};
    for (const auto& c : cases) {
        DibConverter conv;
        const auto dib = conv.imageToDib(image(c.w, c.h, c.bpp, 0));
        EXPECT_EQ(u32(dib, 20), 0u);
        EXPECT_EQ(u32(conv.fileHeader(), 2), c.fileSize);
        EXPECT_EQ(dib.size() + 14, c.fileSize);
    }
}

TEST(DibTest, ReadImageAsDibReportsTheArchivedHead) {
    ArchiveWriter w;
    w.storedImage(image(2, 1, 32, 0, {1, 2, 3, 4, 5, 6, 7, 8}), ExtraRecord{7, {1}});
    w.storedImage(image(1, 1, 8, 0, {9}), ExtraRecord{kRawImageTag, {}});
    ArchiveReader reader(std::make_unique<BufferSource>(w.take()));
    DibConverter conv;
    ImageHead head;
    const auto dib = conv.readImageAsDib(reader, &head);
    EXPECT_EQ(head.format, 32);
    EXPECT_EQ(head.width, 2);
    EXPECT_EQ(head.stride, 8u);
    EXPECT_EQ(head.pixelBytes, 8u);
    EXPECT_EQ(bitCount(dib), 24);
    for (int expected : {kMsgRawImage, kMsgReadError}) {
        try {
            conv.readImageAsDib(reader);
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), expected);
        }
    }
}

TEST(DibTest, DibsBeyondTheMemoryCapAreRefused) {
    // The image and what is made from it share one cap: a 40 x 25 gray image
    // (1000 bytes) with its DIB (40 + 1024 + 1000 bytes); a 20 x 20 16-bit
    // image (800 bytes) with its 24-bit conversion (1200 bytes) and then the
    // conversion with its DIB (40 + 1200 bytes).
    struct Case {
        int bpp, w, h;
        std::uint64_t cap;
        bool converts;
    };
    const Case cases[] = {
        {8, 40, 25, 3064, true}, {8, 40, 25, 3063, false}, {8, 40, 25, 2100, false},
        {16, 20, 20, 2480, true}, {16, 20, 20, 1999, false}, {16, 20, 20, 1000, false},
    };
    for (const Case& c : cases) {
        DibConverter conv(c.cap);
        try {
            conv.imageToDib(image(c.w, c.h, c.bpp, c.bpp == 8 ? kFormatGray : 0));
            EXPECT_TRUE(c.converts) << c.bpp << " bpp, cap " << c.cap;
        } catch (const Error& e) {
            EXPECT_FALSE(c.converts) << c.bpp << " bpp, cap " << c.cap;
            EXPECT_EQ(e.number(), kMsgOutOfMemory);
        }
    }
}

}  // namespace
}  // namespace tqv
