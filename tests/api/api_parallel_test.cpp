// Archives of several images: the work spread over threads (every candidate
// of every image, the read-backs, the decodes) must give the bytes that one
// thread gives, with the images in archive order.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <random>
#include <vector>

#include "archive/archive_source.h"
#include "output/extract.h"
#include "tqv/tqv.h"

namespace {

// A smooth colour gradient with noise and a few flat patches, so that the
// methods differ in size and different images pick different ones.
tqv::Picture makePicture(int w, int h, int bpp, std::uint32_t seed) {
    tqv::Picture p;
    p.width = std::uint16_t(w);
    p.height = std::uint16_t(h);
    p.bitsPerPixel = bpp;
    p.grayscale = bpp == 8;
    p.stride = tqv::pictureStride(p.width, bpp);
    p.pixels.assign(std::size_t(p.stride) * h, 0);
    std::mt19937 rng(seed);
    const int channels = bpp / 8;
    const int noise = int(seed % 4) * 6 + 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const bool flat = (x / 16 + y / 16) % 5 == 0;
                const int v = flat ? 200 : (x * (c + 1) + y * 2 + int(rng() % unsigned(noise))) & 0xFF;
                p.pixels[std::size_t(y) * p.stride + std::size_t(x) * channels + c] = std::uint8_t(v);
            }
    return p;
}

std::vector<tqv::Picture> mixedPictures() {
    std::vector<tqv::Picture> v;
    for (std::uint32_t i = 0; i < 7; ++i) v.push_back(makePicture(24 + 5 * int(i), 17 + 3 * int(i), i % 3 ? 24 : 8, i));
    return v;
}

TEST(ApiParallel, EncodingOnManyThreadsGivesTheSameArchive) {
    const std::vector<tqv::Picture> pictures = mixedPictures();
    tqv::EncodeOptions one;
    one.threads = 1;
    std::vector<std::uint8_t> a1, an;
    std::vector<tqv::EncodeReport> r1, rn;
    ASSERT_TRUE(tqv::encodeArchive(pictures, one, &a1, &r1).ok());
    for (unsigned threads : {2u, 5u, 0u}) {
        tqv::EncodeOptions many;
        many.threads = threads;
        ASSERT_TRUE(tqv::encodeArchive(pictures, many, &an, &rn).ok());
        EXPECT_EQ(a1, an) << threads << " threads";
        ASSERT_EQ(r1.size(), rn.size());
        for (std::size_t i = 0; i < r1.size(); ++i) {
            EXPECT_EQ(r1[i].method, rn[i].method) << "image " << i;
            EXPECT_EQ(r1[i].notes, rn[i].notes) << "image " << i;
        }
    }

    // Each image comes back in its place, on one thread and on several.
    for (unsigned threads : {1u, 0u}) {
        tqv::DecodeOptions d;
        d.threads = threads;
        std::vector<tqv::Picture> back;
        ASSERT_TRUE(tqv::decodeArchive(a1, &back, d).ok());
        ASSERT_EQ(back.size(), pictures.size());
        for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].pixels, pictures[i].pixels) << "image " << i;
        std::vector<std::vector<std::uint8_t>> bmps1, bmpsN;
        tqv::DecodeOptions single;
        single.threads = 1;
        ASSERT_TRUE(tqv::decodeArchiveToBmp(a1, &bmps1, single).ok());
        ASSERT_TRUE(tqv::decodeArchiveToBmp(a1, &bmpsN, d).ok());
        EXPECT_EQ(bmps1, bmpsN);
    }
}

TEST(ApiParallel, AFailingImageIsReportedByItsIndex) {
    std::vector<tqv::Picture> pictures = mixedPictures();
    pictures[4].stride += 1;  // invalid layout in the middle of a batch
    tqv::EncodeOptions opt;
    std::vector<std::uint8_t> a;
    const tqv::Status st = tqv::encodeArchive(pictures, opt, &a);
    EXPECT_EQ(st.code, tqv::kStatusInvalidArgument);
    EXPECT_NE(st.message.find("image 4"), std::string::npos) << st.message;
    EXPECT_TRUE(a.empty());
}

// 4-bit images in turn with a palette of their own and without one (these
// show the palette remembered from the last one before), and colour images.
std::vector<tqv::Picture> palettePictures() {
    std::vector<tqv::Picture> v;
    for (std::uint32_t i = 0; i < 9; ++i) {
        if (i % 3 == 2) {
            v.push_back(makePicture(20 + int(i), 11, 24, i));
            continue;
        }
        tqv::Picture p;
        p.width = std::uint16_t(13 + i);
        p.height = 9;
        p.bitsPerPixel = 4;
        p.hasPalette = i % 3 == 0;
        p.stride = tqv::pictureStride(p.width, 4);
        p.pixels.resize(std::size_t(p.stride) * p.height);
        for (std::size_t k = 0; k < p.pixels.size(); ++k) p.pixels[k] = std::uint8_t(k * 7 + i * 31);
        if (p.hasPalette)
            for (int k = 0; k < 48; ++k) p.palette.push_back(std::uint8_t(k * 5 + int(i) * 40));
        v.push_back(p);
    }
    return v;
}

TEST(ApiParallel, BmpFilesReachTheSinkInArchiveOrder) {
    tqv::EncodeOptions enc;
    enc.method = tqv::PackMethod::Match;
    std::vector<std::uint8_t> archive;
    ASSERT_TRUE(tqv::encodeArchive(palettePictures(), enc, &archive).ok());
    // What the viewer's reader makes of it, image after image.
    tqv::ArchiveReader reader(std::make_unique<tqv::BufferSource>(archive));
    const std::vector<std::vector<std::uint8_t>> expected = tqv::extractAllToBmp(reader, "a.tqv");
    ASSERT_EQ(expected.size(), 9u);
    // Image 1 shows the colours of image 0.
    const auto table = [&](std::size_t i) { return std::vector<std::uint8_t>(expected[i].begin() + 54, expected[i].begin() + 118); };
    EXPECT_EQ(table(1), table(0));
    EXPECT_NE(table(1), std::vector<std::uint8_t>(64, 0));
    tqv::DecodeOptions one;
    one.threads = 1;

    // Files as one thread makes them, in order, on any number of threads;
    // a sink that says stop gets nothing after that.
    struct Case {
        unsigned threads;
        std::size_t stopAfter;
    };
    for (const Case c : {Case{1, 9}, Case{2, 9}, Case{5, 9}, Case{0, 9}, Case{0, 3}, Case{3, 1}}) {
        tqv::DecodeOptions opt;
        opt.threads = c.threads;
        std::vector<std::vector<std::uint8_t>> got;
        const tqv::Status st = tqv::decodeArchiveToBmpEach(
            archive,
            [&](std::size_t index, std::size_t count, std::vector<std::uint8_t>& bmp) {
                EXPECT_EQ(index, got.size());
                EXPECT_EQ(count, 9u);
                got.push_back(std::move(bmp));
                return got.size() < c.stopAfter;
            },
            opt);
        EXPECT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(got, std::vector<std::vector<std::uint8_t>>(expected.begin(), expected.begin() + long(c.stopAfter)))
            << c.threads << " threads, stop after " << c.stopAfter;
    }

    // A payload spoilt in image 4: the images before it, then its error.
    tqv::ArchiveInfo info;
    ASSERT_TRUE(tqv::inspectArchive(archive, &info).ok());
    const tqv::ImageInfo& bad = info.images[4];
    const std::size_t payload = std::size_t(bad.offset) + 20 + (bad.hasExtra ? 8 + bad.extraLength : 0);
    for (std::size_t k = 0; k < bad.payloadSize; ++k) archive[payload + k] ^= 0x5A;
    std::vector<std::vector<std::uint8_t>> ignored;
    const tqv::Status serial = tqv::decodeArchiveToBmp(archive, &ignored, one);
    ASSERT_FALSE(serial.ok()) << "the spoilt payload still decodes";
    for (unsigned threads : {1u, 0u}) {
        tqv::DecodeOptions opt;
        opt.threads = threads;
        std::vector<std::vector<std::uint8_t>> got;
        const tqv::Status st = tqv::decodeArchiveToBmpEach(
            archive,
            [&](std::size_t, std::size_t, std::vector<std::uint8_t>& bmp) {
                got.push_back(std::move(bmp));
                return true;
            },
            opt);
        EXPECT_EQ(st.code, serial.code) << threads << " threads";
        EXPECT_EQ(st.message, serial.message);
        EXPECT_EQ(got, std::vector<std::vector<std::uint8_t>>(expected.begin(), expected.begin() + 4));
    }
}

}  // namespace
