/*
 * Builds small archives in memory with ArchiveWriter and runs them through ArchiveReader, checking
 * what counting, skipping and reading do with sound, truncated and oversized blocks. Counting
 * passes over image contents, so an archive may count correctly and still fail when an image is
 * read. The end of the archive is a normal result, whereas damage throws an Error and leaves the
 * reader failed for good. The last test compares reading in sequence with DibPipeline, which must
 * give the same DIBs and stop with the same error number.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "output/dib.h"
#include "output/extract.h"

namespace tqv {
namespace {

// Fills the pixels with i * 7 + 1, so a 3 x 2 image holds 1, 8, 15, 22, 29, 36. No byte of so
// small an image is zero, so a buffer that was merely cleared cannot pass for one that was read.
ImageBuffer storedGray8(int w, int h) {
    ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), 8, false, true);
    // The format byte holds the bit depth together with flag bits, so the gray bit is added
    // without disturbing the 8.
    img.format |= kFormatGray;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(i * 7 + 1);
    return img;
}

// The bytes are moved into a source that the reader owns, so the reader does not depend on the
// caller's vector. A test passes a small cap to provoke refusals.
ArchiveReader readerOf(std::vector<std::uint8_t> bytes, std::uint64_t cap = kDefaultMemoryCap) {
    return ArchiveReader(std::make_unique<BufferSource>(std::move(bytes)), cap);
}

// How counting an archive ends: the number of images, or the message.
struct CountCase {
    const char* name;
    std::function<void(ArchiveWriter&)> build;
    // 0 does not mean that counting returns zero: countImages then throws too, with kMsgNoImages
    // instead of kMsgBadFile.
    int images;  // -1: bad archive
};

TEST(ArchiveReaderTest, CountingTellsFinishedFromBad) {
    const ImageBuffer img = storedGray8(3, 2);
    const CountCase cases[] = {
        {"empty file", [](ArchiveWriter&) {}, 0},
        {"only skip blocks, one of length 0",
         [](ArchiveWriter& w) {
             // A length of 0 must still move the reader on to the next block head.
             w.skipBlock({});
             w.skipBlock({1, 2, 3});
         },
         0},
        {"skip block longer than the file", [](ArchiveWriter& w) {
             // The head is written by hand because the length has to disagree with the data: the
             // last four bytes declare 0xFFFFFFFF and nothing follows. Skipping beyond the end
             // counts as reaching it, so the result is "no images" and not a bad file.
             w.blockHead(kBlockSkip);
             w.raw({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
         }, 0},
        {"images between skip blocks",
         [&](ArchiveWriter& w) {
             w.skipBlock({9});
             w.storedImage(img);
             w.skipBlock({});
             w.skipBlock({});
             w.storedImage(img);
         },
         2},
        {"three stray bytes after the last block",
         [&](ArchiveWriter& w) {
             w.storedImage(img);
             // These are the first three bytes of a valid image block head. A head takes four
             // bytes, so fewer than that at the end are ignored, whatever they hold.
             w.raw({0x81, 0x8A, 0x32});
         },
         1},
        {"four stray bytes after the last block",
         [&](ArchiveWriter& w) {
             w.storedImage(img);
             // Four bytes make a complete head, so they are judged as one, and zeros are no known
             // block kind.
             w.raw({0, 0, 0, 0});
         },
         -1},
        {"version 2.1", [&](ArchiveWriter& w) {
             w.storedImage(img);
             // The good image before it does not help: one bad head makes the whole count fail.
             w.blockHead(kBlockImage, '2', '1');
         }, -1},
        {"version 1.0", [](ArchiveWriter& w) { w.blockHead(kBlockImage, '1', '0'); }, -1},
        {"skip block of version 2.1", [](ArchiveWriter& w) { w.blockHead(kBlockSkip, '2', '1'); }, -1},
        {"unknown block kind", [](ArchiveWriter& w) { w.blockHead(0x91); }, -1},
        {"skip block head cut short", [](ArchiveWriter& w) {
             w.blockHead(kBlockSkip);
             // Seven bytes where the rest of a skip block head needs eight, four and then the
             // length, so the length itself is incomplete.
             w.raw({0, 0, 0, 0, 1, 0, 0});
         }, -1},
        {"image header cut short", [&](ArchiveWriter& w) {
             w.storedImage(img);
             w.blockHead(kBlockImage);
             // An image block has 16 header bytes after its four-byte head; 15 leave it one short.
             w.raw(std::vector<std::uint8_t>(15, 0));
         }, -1},
        {"extra record head cut short", [](ArchiveWriter& w) {
             w.blockHead(kBlockImage);
             // The 16 header bytes are complete and describe a 1 x 1 image of 8 bits with a
             // one-byte payload. Only three of the eight bytes of the extra record's head (tag and
             // length) follow.
             w.raw({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, kFlagExtra, 1, 0, 0, 0, 0, 0, 0});
         }, -1},
        {"stored payload cut short (still counted)", [&](ArchiveWriter& w) {
             w.storedImage(img);
             w.raw({});
             // The last argument is the payload size to declare: 6, while only two bytes are
             // written. Counting moves past payloads without reading them, so this image is
             // included and the total is 2.
             w.imageBlock(ImageHeader{3, 2, 8, 0, 0}, {1, 2}, {}, {}, 6);
         }, 2},
        {"extra record longer than the file (still counted)", [](ArchiveWriter& w) {
             w.blockHead(kBlockImage);
             // Here the extra record's head is complete, with tag 5 and length 0xFFFFFFFF. Only
             // its data is missing, which counting does not notice, unlike the cut head above.
             w.raw({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, kFlagExtra, 1, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
         }, 1},
        {"palette bit on a 24-bit image", [](ArchiveWriter& w) {
             // A palette belongs to low bit depths only, so this header is rejected during
             // counting although its three payload bytes are all there.
             w.imageBlock(ImageHeader{1, 1, 24 | kFormatPalette, 0, 3}, {1, 2, 3});
         }, -1},
        {"0 bits per pixel", [](ArchiveWriter& w) { w.imageBlock(ImageHeader{1, 1, kFormatGray, 0, 0}, {}); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveWriter w;
        c.build(w);
        ArchiveReader reader = readerOf(w.take());
        if (c.images > 0) {
            EXPECT_EQ(countImages(reader, "a.tqv"), c.images);
            EXPECT_FALSE(reader.failed());
            continue;
        }
        try {
            countImages(reader, "a.tqv");
            ADD_FAILURE() << "counted";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), c.images == 0 ? kMsgNoImages : kMsgBadFile);
            // Only the bad-file message names the archive; the message for no images has an empty
            // argument.
            EXPECT_EQ(e.argument(), c.images == 0 ? "" : "a.tqv");
            // A bad file says what is wrong with the block.
            if (c.images < 0) {
                EXPECT_TRUE(e.detail().starts_with("bad block: ")) << e.detail();
            }
        }
        // Finding no images throws but does not fail the reader, which reached the end in good
        // order.
        EXPECT_EQ(reader.failed(), c.images < 0);
    }
}

// The end of the archive is noticed only by the next block-head read: after
// an image that ends exactly at the end of the file the stream was last
// moved by a seek, so skipAndTest still says true.
void checkExactEnd(ArchiveReader reader) {
    EXPECT_TRUE(reader.skipAndTest());
    EXPECT_FALSE(reader.atEnd());
    EXPECT_FALSE(reader.skipAndTest());
    EXPECT_FALSE(reader.failed());
    EXPECT_TRUE(reader.atEnd());
    EXPECT_FALSE(reader.skipAndTest());  // nothing more is read
    // Rewinding also clears the end state, so the image can be read again from the start.
    EXPECT_TRUE(reader.rewind());
    EXPECT_FALSE(reader.atEnd());
    auto image = reader.readImage();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixels, storedGray8(3, 2).pixels);
    // Reading at the end gives an empty optional and no exception, which is how callers tell the
    // end from damage.
    EXPECT_FALSE(reader.readImage().has_value());
    EXPECT_FALSE(reader.failed());
}

TEST(ArchiveReaderTest, ImageEndingAtEndOfFile) {
    ArchiveWriter w;
    w.storedImage(storedGray8(3, 2));
    // The bytes are copied here and not taken, because the file below is written from the same
    // writer.
    checkExactEnd(readerOf(w.bytes()));

    // The same through a buffered standard file and its end-of-file indicator.
    const auto path = std::filesystem::temp_directory_path() / "tqv_reader_exact_end.tqv";
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(w.bytes().data(), 1, w.bytes().size(), f);
    std::fclose(f);
    auto stream = FileSource::open(path.string());
    ASSERT_NE(stream, nullptr);
    // The stream goes into the reader, and the reader into the call, so both are gone before the
    // file is removed; some platforms refuse to delete an open file. A failed ASSERT inside the
    // helper leaves only the helper, so the removal still runs.
    checkExactEnd(ArchiveReader(std::move(stream)));
    std::filesystem::remove(path);
    EXPECT_EQ(FileSource::open(path.string()), nullptr);
}

// Images that count but cannot be read: "Read error!" with what was wrong,
// the reader failed, and every later read refuses at once with the same
// reason.
TEST(ArchiveReaderTest, UnreadableImagesFailTheReader) {
    // Where imageBlock has a fifth argument, it declares more payload than is written, such as 6
    // bytes against 2. The palette case supplies 5 of the 6 bytes that two colours need.
    const std::vector<std::pair<const char*, std::function<void(ArchiveWriter&)>>> cases = {
        {"stored payload cut short", [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, 0, 0}, {1, 2}, {}, {}, 6); }},
        {"stored payload larger than the pixel area",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, 0, 7}, std::vector<std::uint8_t>(7, 1)); }},
        {"compressed payload cut short",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, kFlagCompressed, 0}, {1, 2, 3}, {}, {}, 100); }},
        {"compressed payload promising 4 GiB, cut short",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, kFlagCompressed, 0}, {1}, {}, {}, 0xFFFFFFFF); }},
        {"palette cut short",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{2, 1, 1 | kFormatPalette, 0, 1}, {0x40}, {1, 2, 3, 4, 5}); }},
        {"extra record data cut short", [](ArchiveWriter& w) {
             w.blockHead(kBlockImage);
             w.raw({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, kFlagExtra, 1, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1});
         }},
    };
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        ArchiveWriter w;
        build(w);
        // A good image after it, where it does not fill what was cut short.
        if (std::string(name).find("cut short") == std::string::npos) w.storedImage(storedGray8(3, 2));
        ArchiveReader reader = readerOf(w.take());
        std::optional<ExtraData> extra;
        std::string reason;
        try {
            reader.readImage(&extra);
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            // This holds for the payload declared as 0xFFFFFFFF bytes as well: it must end as a
            // read error and not as out of memory.
            EXPECT_EQ(e.number(), kMsgReadError);
            reason = e.detail();
        }
        EXPECT_FALSE(reason.empty());
        // The caller's extra stays empty when the read fails, so no partial record gets out.
        EXPECT_FALSE(extra.has_value());
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(reader.failure(), reason);
        try {
            reader.readImage();
            ADD_FAILURE() << "read after the failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.detail(), reason);
        }
        // Skipping reports the failed state by returning false, where reading throws.
        EXPECT_FALSE(reader.skipAndTest());
    }
}

// Data is filled with zeros up to a multiple of four bytes, and never to less than four: 5 bytes
// come back as 8, and an empty record as 4.
TEST(ArchiveReaderTest, ExtraRecordsArePaddedToWholeWords) {
    const struct {
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{1, 2, 3, 4}, {1, 2, 3, 4}},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ArchiveWriter w;
        // The four bytes of this tag all differ, so a wrong byte order or a lost byte would show.
        w.storedImage(storedGray8(3, 2), ExtraRecord{0x12345678, c.data});
        w.storedImage(storedGray8(3, 2), ExtraRecord{5, c.data});
        ArchiveReader reader = readerOf(w.take());
        std::optional<ExtraData> extra;
        ASSERT_TRUE(reader.readImage(&extra).has_value());
        ASSERT_TRUE(extra.has_value());
        EXPECT_EQ(extra->tag, 0x12345678u);
        EXPECT_EQ(extra->data, c.expected);
        // Without wanting it, the record is passed over.
        auto image = reader.readImage();
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->pixels, storedGray8(3, 2).pixels);
        ASSERT_FALSE(reader.readImage(&extra).has_value());
        // The variable still held the first image's record, so a read that finds the end must
        // clear it.
        EXPECT_FALSE(extra.has_value());
        EXPECT_FALSE(reader.failed());
    }
}

TEST(ArchiveReaderTest, ExtraRecordBeyondTheMemoryCapIsABadArchive) {
    ArchiveWriter w;
    w.storedImage(storedGray8(3, 2), ExtraRecord{1, std::vector<std::uint8_t>(2000, 1)});
    // The six pixel bytes fit into 1024 easily; it is the 2000-byte record that exceeds the cap.
    ArchiveReader reader = readerOf(w.take(), 1024);
    std::optional<ExtraData> extra;
    EXPECT_THROW(reader.readImage(&extra), Error);
    EXPECT_TRUE(reader.failed());
}

TEST(ArchiveReaderTest, ImageHeaderFields) {
    ImageBuffer pal8 = createImage(5, 3, 8, true, true);
    for (std::size_t i = 0; i < pal8.palette.size(); ++i) pal8.palette[i] = std::uint8_t(i);
    for (std::size_t i = 0; i < pal8.pixels.size(); ++i) pal8.pixels[i] = std::uint8_t(200 + i);
    // Nine pixels of 1 bit take two bytes per row, so two rows are 4 bytes, and the two palette
    // colours are 6.
    ImageBuffer pal1 = createImage(9, 2, 1, true, true);
    pal1.pixels = {0xAA, 0x80, 0x55, 0x00};
    pal1.palette = {1, 2, 3, 4, 5, 6};
    ArchiveWriter w;
    w.storedImage(pal8);
    w.storedImage(pal1);
    // Each block has 20 bytes of head and header, then 15 + 768 bytes for the first image and 4 +
    // 6 for the second. The sum holds only if rows are stored without padding.
    EXPECT_EQ(w.bytes().size(), 2 * 20 + 15 + 768 + 4 + 6u);
    // A stored payload shorter than the pixel area leaves the rest zero.
    w.imageBlock(ImageHeader{4, 2, 24, 0, 5}, {1, 2, 3, 4, 5});
    ArchiveReader reader = readerOf(w.take());

    auto a = reader.readImage();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->format, 8 | kFormatPalette);
    EXPECT_EQ(a->width, 5);
    EXPECT_EQ(a->height, 3);
    EXPECT_EQ(a->stride, 5u);
    EXPECT_EQ(a->pixels, pal8.pixels);
    EXPECT_EQ(a->palette, pal8.palette);
    auto b = reader.readImage();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->stride, 2u);
    EXPECT_EQ(b->pixels, pal1.pixels);
    EXPECT_EQ(b->palette, pal1.palette);
    auto c = reader.readImage();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->pixelBytes, 24u);
    // The pixel area is 4 * 3 * 2 = 24 bytes and five were stored: index 4 is the last stored
    // byte, and 5 to 23 must be zero.
    EXPECT_EQ(c->pixels[4], 5);
    EXPECT_EQ(c->pixels[5], 0);
    EXPECT_EQ(c->pixels[23], 0);
}

TEST(ArchiveReaderTest, ImagesBeyondTheMemoryCapAreRefusedBeforeAllocating) {
    ArchiveWriter w;
    // The pixel area alone would be about 17 GB, so the refusal must come from the header's
    // numbers.
    w.imageBlock(ImageHeader{65535, 65535, 32, kFlagCompressed, 4}, {1, 2, 3, 4});
    w.imageBlock(ImageHeader{100, 100, 8, kFlagCompressed, 20000}, std::vector<std::uint8_t>(20000, 0));
    // Pixel area and payload each fit the cap, not together.
    w.imageBlock(ImageHeader{100, 100, 8, kFlagCompressed, 8000}, std::vector<std::uint8_t>(8000, 0));
    for (int image = 0; image < 3; ++image) {
        std::vector<std::uint8_t> bytes = w.bytes();
        // The cap is 16384. The second image's 10000 pixel bytes fit but its 20000-byte payload
        // does not; the third needs 10000 + 8000 = 18000 together. Each round takes a new reader,
        // since a failed one refuses all later reads.
        ArchiveReader reader = readerOf(bytes, 4096 * 4);
        // Skipping is outside the try block, so passing over an oversized image must not itself
        // run into the cap.
        for (int skip = 0; skip < image; ++skip) reader.skipImage();
        try {
            reader.readImage();
            ADD_FAILURE() << "image " << image << " was read";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgOutOfMemory) << "image " << image;
        }
        EXPECT_TRUE(reader.failed());
    }
}

// Images read each from its own block (on one thread or on several) give
// what reading them one after the other gives: the same DIBs in order, then
// the same error at the same image.
TEST(ArchiveReaderTest, ImagesReadApartAsInOrder) {
    // Large enough for the small images, but below the 3000-byte extra record, the 4000-byte pixel
    // area and the 5000-byte payload used in the cases.
    constexpr std::uint64_t kCap = 2048;
    const std::vector<std::pair<const char*, std::function<void(ArchiveWriter&)>>> cases = {
        {"skip blocks and extra records", [](ArchiveWriter& w) {
             w.skipBlock({1, 2, 3});
             w.storedImage(storedGray8(3, 2), ExtraRecord{7, {1, 2, 3, 4, 5}});
             w.skipBlock({});
             w.skipBlock({9});
             w.storedImage(storedGray8(2, 5));
         }},
        {"archived raw image", [](ArchiveWriter& w) { w.storedImage(storedGray8(3, 2), ExtraRecord{kRawImageTag, {1}}); }},
        {"extra record beyond the memory cap",
         [](ArchiveWriter& w) { w.storedImage(storedGray8(3, 2), ExtraRecord{1, std::vector<std::uint8_t>(3000, 1)}); }},
        {"image beyond the memory cap", [](ArchiveWriter& w) { w.imageBlock(ImageHeader{2000, 2, 8, 0, 0}, {1}); }},
        {"stored payload larger than the pixel area",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, 0, 7}, std::vector<std::uint8_t>(7, 1)); }},
        {"compressed payload that does not decode",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, kFlagCompressed, 0}, {0xFF, 0, 0x13, 0x77}); }},
        {"compressed payload beyond the memory cap, cut short",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, kFlagCompressed, 0}, {1, 2, 3}, {}, {}, 5000); }},
        {"stored payload cut short", [](ArchiveWriter& w) { w.imageBlock(ImageHeader{3, 2, 8, 0, 0}, {1, 2}, {}, {}, 6); }},
        {"palette cut short",
         [](ArchiveWriter& w) { w.imageBlock(ImageHeader{2, 1, 1 | kFormatPalette, 0, 1}, {0x40}, {1, 2, 3, 4, 5}); }},
    };
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        // A palette image lending its colours to the plain one after it, then the case.
        ArchiveWriter w;
        ImageBuffer pal = createImage(3, 2, 4, true, true);
        // The 48 palette bytes run from 1 to 236 without repeating, so a wrong or missing palette
        // changes the DIB of the plain image, whose indices go up to 15.
        for (std::size_t i = 0; i < pal.palette.size(); ++i) pal.palette[i] = std::uint8_t(i * 5 + 1);
        pal.pixels = {0x12, 0x30, 0x45, 0x60};
        ImageBuffer plain = createImage(3, 2, 4, false, true);
        plain.pixels = {0x21, 0x70, 0x54, 0xF0};
        w.storedImage(pal);
        w.storedImage(plain);
        build(w);
        const std::vector<std::uint8_t> bytes = w.take();

        // Runs one way of reading on a fresh reader and converter and returns the DIBs made before
        // any error, with the error number, or 0 if there was none. Counting is outside the try
        // block, so each case must count as a valid archive. No rewind follows it, so countImages
        // has to leave the reader at the first image.
        const auto outcome = [&](const std::function<std::vector<std::uint8_t>(ArchiveReader&, DibConverter&, int)>& next) {
            ArchiveReader reader = readerOf(bytes, kCap);
            const int count = countImages(reader, "a.tqv");
            // One converter serves the whole run, so that the palette of one image can reach the
            // plain image after it.
            DibConverter converter(kCap);
            std::vector<std::vector<std::uint8_t>> dibs;
            int error = 0;
            try {
                for (int i = 0; i < count; ++i) dibs.push_back(next(reader, converter, count));
            } catch (const Error& e) {
                error = e.number();
            }
            return std::make_pair(dibs, error);
        };
        const auto inPlace = outcome([](ArchiveReader& r, DibConverter& c, int) { return c.readImageAsDib(r); });
        // The palette image and the plain one precede each case and must be read. Without this
        // check, two runs that both failed at once would compare as equal.
        EXPECT_GE(inPlace.first.size(), 2u);
        for (unsigned threads : {1u, 3u}) {
            std::unique_ptr<DibPipeline> pipeline;
            const auto apart = outcome([&](ArchiveReader& r, DibConverter& c, int count) {
                // The pipeline needs the reader's block list and the count, which exist only
                // inside outcome, so the first call creates it. It is declared outside the lambda
                // so that later calls continue with the same one, and inside the loop so that each
                // thread count starts afresh.
                if (!pipeline) pipeline = std::make_unique<DibPipeline>(std::size_t(count), threads, kCap, blocksOf(r));
                return pipeline->next(c);
            });
            EXPECT_EQ(apart, inPlace) << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace tqv
