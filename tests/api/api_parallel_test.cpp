// Archives of several images: the work spread over threads (every candidate
// of every image, the read-backs, the decodes) must give the bytes that one
// thread gives, with the images in archive order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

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

}  // namespace
