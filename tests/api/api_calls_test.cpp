// The single-image and file calls of the public library, checked against the
// whole-archive calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/mode2_wide_predictions.h"
#include "tqv/tqv.h"
#include "tqv/tqv_c.h"

namespace {

// A picture whose bytes climb by step / 7 and wrap at 256: step 3 starts 0, 0, 0, 1, 1, 2, 2, 3.
// The run goes on through the padding at the row ends, so comparing whole pixel buffers compares
// the padding too.
tqv::Picture gradient(int w, int h, int bpp, int step) {
    tqv::Picture p;
    p.width = std::uint16_t(w);
    p.height = std::uint16_t(h);
    p.bitsPerPixel = bpp;
    // 8-bit pictures start out gray and need no palette; tests that want an indexed image clear
    // this flag.
    p.grayscale = bpp == 8;
    p.stride = tqv::pictureStride(p.width, bpp);
    p.pixels.resize(std::size_t(p.stride) * std::size_t(h));
    for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = std::uint8_t(i * std::size_t(step) / 7);
    return p;
}

// Three images of different sizes, two of 24 bits with an 8-bit one between them, all coded with
// the match method. `progress`, if given, receives the (done, total) pairs and must outlive the
// call.
std::vector<std::uint8_t> threeImageArchive(unsigned threads = 0,
                                            std::vector<std::pair<std::size_t, std::size_t>>* progress = nullptr) {
    const std::vector<tqv::Picture> pictures = {gradient(19, 7, 24, 3), gradient(5, 11, 8, 5), gradient(33, 2, 24, 1)};
    tqv::EncodeOptions opt;
    opt.method = tqv::PackMethod::Match;
    opt.threads = threads;
    // The vector is filled without a lock, so the test relies on the callback not running on two
    // threads at once.
    if (progress) opt.progress = [progress](std::size_t done, std::size_t total) { progress->push_back({done, total}); };
    std::vector<std::uint8_t> archive;
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(tqv::encodeArchive(pictures, opt, &archive).ok());
    return archive;
}

TEST(ApiCalls, ProgressIsReportedOncePerImageInOrder) {
    for (unsigned threads : {1u, 2u, 0u}) {
        std::vector<std::pair<std::size_t, std::size_t>> seen;
        threeImageArchive(threads, &seen);
        // The exact list is compared, so a report that is repeated, left out or out of order fails
        // at each thread setting.
        const std::vector<std::pair<std::size_t, std::size_t>> expected = {{1, 3}, {2, 3}, {3, 3}};
        EXPECT_EQ(seen, expected) << threads << " threads";
    }
}

TEST(ApiCalls, EachImageDecodesAloneAsInTheWholeArchive) {
    const std::vector<std::uint8_t> archive = threeImageArchive();
    std::vector<tqv::Picture> all;
    ASSERT_TRUE(tqv::decodeArchive(archive, &all).ok());
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        tqv::Picture one;
        ASSERT_TRUE(tqv::decodeImage(archive, i, &one).ok()) << i;
        EXPECT_EQ(one.width, all[i].width);
        EXPECT_EQ(one.height, all[i].height);
        EXPECT_EQ(one.bitsPerPixel, all[i].bitsPerPixel);
        EXPECT_EQ(one.pixels, all[i].pixels) << i;
    }

    tqv::Picture none;
    // Index 3 is one past the last image.
    EXPECT_EQ(tqv::decodeImage(archive, 3, &none).code, tqv::kStatusInvalidArgument);
    EXPECT_TRUE(none.pixels.empty());

    // A bad block after the last image refuses every image, the first too.
    std::vector<std::uint8_t> damaged = archive;
    damaged.insert(damaged.end(), {0, 0, 0, 0});
    EXPECT_EQ(tqv::decodeImage(damaged, 0, &none).code, 3);
}

TEST(ApiCalls, ArchivesGoThroughFiles) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tqv_api_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // A folder that already exists is accepted, such as one left by a run that stopped at a failed
    // ASSERT before the removal at the end.
    std::filesystem::create_directories(dir);
    const std::vector<std::uint8_t> archive = threeImageArchive();
    const std::string path = (dir / "three.tqv").string();

    ASSERT_TRUE(tqv::writeArchiveFile(path, archive).ok());
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(tqv::readArchiveFile(path, &back).ok());
    EXPECT_EQ(back, archive);

    // Listed and extracted from the file as from its bytes.
    tqv::ArchiveInfo fromFile, fromBytes;
    ASSERT_TRUE(tqv::inspectArchiveFile(path, &fromFile).ok());
    ASSERT_TRUE(tqv::inspectArchive(archive, &fromBytes).ok());
    ASSERT_EQ(fromFile.images.size(), fromBytes.images.size());
    for (std::size_t i = 0; i < fromFile.images.size(); ++i) {
        EXPECT_EQ(fromFile.images[i].offset, fromBytes.images[i].offset);
        EXPECT_EQ(fromFile.images[i].method, fromBytes.images[i].method);
        EXPECT_EQ(fromFile.images[i].plan, fromBytes.images[i].plan);
    }
    std::vector<std::vector<std::uint8_t>> bmpsFromFile, bmps;
    ASSERT_TRUE(tqv::decodeArchiveToBmp(archive, &bmps).ok());
    // Copies each buffer, so nothing depends on what the caller does with it afterwards. The
    // lambda appends to bmpsFromFile, which is why the comparison with `bmps` comes before `keep`
    // is used again on the damaged file.
    const auto keep = [&](std::size_t, std::size_t, std::vector<std::uint8_t>& b) {
        bmpsFromFile.push_back(b);
        return true;
    };
    ASSERT_TRUE(tqv::decodeArchiveFileToBmpEach(path, keep).ok());
    EXPECT_EQ(bmpsFromFile, bmps);
    // A bad block names the file, as the viewer does.
    const std::string bad = (dir / "bad.tqv").string();
    std::vector<std::uint8_t> damaged = archive;
    damaged.insert(damaged.end(), {0, 0, 0, 0});
    ASSERT_TRUE(tqv::writeArchiveFile(bad, damaged).ok());
    // fromFile still holds the three images of the good file; a call that appended to the list
    // instead of replacing it would show six.
    const tqv::Status badList = tqv::inspectArchiveFile(bad, &fromFile);
    EXPECT_EQ(badList.code, 3);
    // rfind from position 0 can match only at the very start, so this asks whether the message
    // begins with the path.
    EXPECT_EQ(badList.message.rfind(bad + ": bad file!", 0), 0u) << badList.message;
    EXPECT_EQ(fromFile.images.size(), 3u) << "the images before the bad block are listed";
    EXPECT_EQ(tqv::decodeArchiveFileToBmpEach(bad, keep).code, 3);

    struct Case {
        const char* what;
        tqv::Status status;
        int code;
    };
    // The calls run here, in the order of the rows, while the array is being filled; the loop
    // below only looks at their results. The second row allows one byte less than the file holds
    // and expects 7, the code that failed allocations give in api_out_of_memory_test.cpp; the path
    // errors expect 6.
    const Case cases[] = {
        {"missing file", tqv::readArchiveFile((dir / "missing.tqv").string(), &back), 6},
        {"larger than the cap", tqv::readArchiveFile(path, &back, archive.size() - 1), 7},
        {"folder not there", tqv::writeArchiveFile((dir / "no" / "such.tqv").string(), archive), 6},
        {"missing file listed", tqv::inspectArchiveFile((dir / "missing.tqv").string(), &fromFile), 6},
        {"missing file extracted", tqv::decodeArchiveFileToBmpEach((dir / "missing.tqv").string(), keep), 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status.code, c.code) << c.what << ": " << c.status.message;
        EXPECT_FALSE(c.status.message.empty()) << c.what;
    }
    // `back` held the whole archive from the earlier good read, so the refused reads must have
    // cleared it.
    EXPECT_TRUE(back.empty()) << "a refused read leaves no bytes behind";
    std::filesystem::remove_all(dir);
}

// A request that leaves nothing to try is refused naming the option (or the
// method) that rules the image out, and why.
TEST(ApiCalls, RefusalsNameTheOptionThatFails) {
    // An 8-bit picture changed from gray to indexed, with a full palette of 256 equal colours, so
    // that only the requested options can be the reason for the refusal.
    tqv::Picture palette = gradient(6, 4, 8, 1);
    palette.grayscale = false;
    palette.hasPalette = true;
    palette.palette.assign(3 * 256, 7);
    // `says` is the part of the message that must appear. The rows with `transforms` 1 expect a
    // complaint about the kind of image; those with -1 fail on the per-channel option, the bit
    // depth or the width.
    struct Case {
        tqv::Picture picture;
        tqv::PackMethod method;
        bool perChannel;
        int transforms;
        const char* says;
    };
    const Case cases[] = {
        {gradient(9, 4, 4, 1), tqv::PackMethod::Auto, true, -1, "--per-channel needs 8 to 32 bits per pixel"},
        {gradient(9, 4, 24, 1), tqv::PackMethod::Stored, true, -1, "--per-channel does not go with --method stored"},
        {gradient(9, 4, 8, 1), tqv::PackMethod::ContextModel, false, 1, "--transforms on needs a 24- or 32-bit colour image: a gray"},
        {palette, tqv::PackMethod::Match, false, 1, "a palette image"},
        {gradient(9, 4, 16, 1), tqv::PackMethod::Auto, true, 1, "a 16-bit image"},
        {gradient(9, 4, 8, 1), tqv::PackMethod::Mode1, false, 1, "--transforms on needs a 24- or 32-bit colour image: a gray"},
        {palette, tqv::PackMethod::Mode2, false, 1, "--transforms on needs a 24- or 32-bit colour image: a palette"},
        {gradient(9, 4, 16, 1), tqv::PackMethod::Mode1, false, 1, "--transforms on needs a 24- or 32-bit colour image: a 16-bit"},
        {gradient(9, 4, 4, 1), tqv::PackMethod::Mode1, false, -1, "--method mode1 cannot code a 4-bit image"},
        {gradient(2, 4, 24, 1), tqv::PackMethod::Mode2, false, -1, "--method mode2 needs an image at least 3 pixels wide"},
        {gradient(1, 4, 8, 1), tqv::PackMethod::Mode2, true, -1, "--method mode2 needs an image at least 3 pixels wide"},
        {gradient(2, 4, 16, 1), tqv::PackMethod::Mode2, false, -1, "--method mode2 needs an image at least 3 pixels wide"},
    };
    for (const Case& c : cases) {
        tqv::EncodeOptions opt;
        opt.method = c.method;
        opt.perChannel = c.perChannel;
        opt.transforms = c.transforms;
        std::vector<std::uint8_t> archive;
        const tqv::Status st = tqv::encodeArchive({c.picture}, opt, &archive);
        EXPECT_EQ(st.code, tqv::kStatusCannotEncode) << c.says;
        // Searched for as a part, since the message may say more around it.
        EXPECT_NE(st.message.find(c.says), std::string::npos) << st.message;
    }
}

// What the mode-2 encoder must not write is never kept: images of one or two
// columns are not tried, and a plan whose prediction leaves the signed 32-bit
// range is dropped for another.
TEST(ApiCalls, ModeTwoKeepsToWhatTheFormatDefines) {
    for (int w : {1, 2}) {
        std::vector<tqv::EncodeReport> reports;
        std::vector<std::uint8_t> archive;
        ASSERT_TRUE(tqv::encodeArchive({gradient(w, 30, 24, 5)}, {}, &archive, &reports).ok());
        // A mode-2 attempt that is dropped leaves a note, as the wide image below shows, so no
        // such note means that mode 2 was not tried.
        for (const std::string& note : reports[0].notes) EXPECT_EQ(note.find("mode-2"), std::string::npos) << note;
        // A single row of gray is a plane the full predictor never reaches.
        tqv::EncodeOptions mode2;
        mode2.method = tqv::PackMethod::Mode2;
        // RefusalsNameTheOptionThatFails expects mode 2 to be refused at these widths with four
        // rows; with a single row of gray it must succeed.
        EXPECT_TRUE(tqv::encodeArchive({gradient(w, 1, 8, 5)}, mode2, &archive).ok()) << w;
    }
    namespace wide = tqv::mode2test;
    const tqv::ImageBuffer img = wide::withAlpha(wide::kBeyond31Rgb, wide::kBeyond31Transparent);
    tqv::Picture p;
    p.width = img.width;
    p.height = img.height;
    p.bitsPerPixel = 32;
    p.stride = img.stride;
    p.pixels = img.pixels;
    tqv::EncodeOptions mode2;
    mode2.method = tqv::PackMethod::Mode2;
    std::vector<tqv::EncodeReport> reports;
    std::vector<std::uint8_t> archive;
    ASSERT_TRUE(tqv::encodeArchive({p}, mode2, &archive, &reports).ok());
    // Mode 2 was asked for by name, yet the call succeeds and the report has to show another
    // method for the image.
    EXPECT_NE(reports[0].method, "mode-2");
    bool dropped = false;
    for (const std::string& note : reports[0].notes)
        dropped = dropped || note == "mode-2: mode 2 cannot code this image: a prediction leaves the signed 32-bit range";
    EXPECT_TRUE(dropped);
    std::vector<tqv::Picture> back;
    ASSERT_TRUE(tqv::decodeArchive(archive, &back).ok());
    // The replacement coding must still give back the exact pixels.
    EXPECT_EQ(back[0].pixels, p.pixels);
}

// The C++ face shows what the C face shows, in every layout an image takes,
// with the palette of a palette image lent to the 8-bit image after it.
TEST(ApiCalls, DisplayImagesAgreeWithTheCInterface) {
    tqv::Picture palette = gradient(9, 4, 8, 3);
    palette.grayscale = false;
    palette.hasPalette = true;
    // Neighbouring bytes differ by 7 modulo 256, so the three bytes of a colour are distinct and a
    // swap of red and blue would show.
    for (int k = 0; k < 768; ++k) palette.palette.push_back(std::uint8_t(k * 7));
    tqv::Picture borrowing = gradient(6, 5, 8, 2);
    borrowing.grayscale = false;
    // The gray image stands between the palette image and the borrower, so the palette has to be
    // carried past an 8-bit image that does not use it.
    const std::vector<tqv::Picture> pictures = {palette, gradient(7, 3, 8, 1), borrowing, gradient(4, 4, 24, 5)};
    std::vector<std::uint8_t> archive;
    ASSERT_TRUE(tqv::encodeArchive(pictures, {}, &archive).ok());

    tqv_archive* c = nullptr;
    ASSERT_EQ(tqv_open_memory(archive.data(), archive.size(), nullptr, &c, nullptr), TQV_OK);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        for (int layout = 0; layout < 4; ++layout) {
            tqv::DisplayImage shown;
            // The same number is cast to both layout enums, so their values must keep the same
            // order in the C++ and the C header.
            const tqv::Status s = tqv::decodeDisplayImage(archive, i, tqv::DisplayLayout(layout), &shown);
            tqv_pixels px;
            const int status = tqv_decode_alloc(c, i, tqv_layout(layout), &px, nullptr);
            ASSERT_EQ(s.code, status) << "image " << i << " layout " << layout << ": " << s.message;
            // A layout that both interfaces refuse with the same code counts as agreement; there
            // are no pixels to compare or free.
            if (status != TQV_OK) continue;
            EXPECT_EQ(shown.stride, px.stride);
            EXPECT_EQ(shown.pixels, std::vector<std::uint8_t>(px.data, px.data + px.stride * px.height));
            EXPECT_EQ(shown.palette, std::vector<std::uint8_t>(px.palette, px.palette + 3 * px.palette_entries));
            tqv_pixels_free(&px);
        }
    tqv::DisplayImage borrowed;
    ASSERT_TRUE(tqv::decodeDisplayImage(archive, 2, tqv::DisplayLayout::Rgb8, &borrowed).ok());
    const std::uint8_t index = borrowing.pixels[1];
    // Bytes 3 to 5 are the second pixel. Its index is 1 * 2 / 7 = 0, so red must be palette byte
    // 2, which is 14, and blue palette byte 0, which is 0: the palette is stored blue first, the
    // Rgb8 layout red first.
    EXPECT_EQ(borrowed.pixels[3], palette.palette[3 * index + 2]) << "red of the lent colour";
    EXPECT_EQ(borrowed.pixels[5], palette.palette[3 * index]) << "blue of the lent colour";
    tqv_close(c);
}

}  // namespace
