// The viewer's command flow over a scripted platform: names, questions and
// dialogs of E, the windows of O, the clipboard of C.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "archive/archive_writer.h"
#include "output/extract.h"
#include "common/messages.h"
#include "front/viewer_flow.h"

namespace tqv::front {
namespace {

namespace fs = std::filesystem;

// Scripted inputs are set before a run, and what the flow did is read from the recording fields
// after it. `existing` links the two sides: fileExists reads it and writeFile adds to it, so a
// name used for one image counts as taken for the next.
class ScriptedPlatform : public Platform {
public:
    char separator = '/';
    std::set<std::string> existing;
    // Needs one entry for each expected question; a question beyond the last entry fails the test.
    std::vector<Answer> answers;           // given to ask, in order
    std::vector<std::string> questions;    // captions and texts asked
    std::vector<std::string> proposed;     // names the dialog was opened with
    // The default accepts the proposed name as it is. A test can rewrite the name in place, or
    // return false to cancel.
    std::function<bool(std::string&)> dialog = [](std::string&) { return true; };
    std::vector<std::string> writtenOrder;
    // Filled only by writes that succeed, so entry i belongs to entry i of writtenOrder.
    std::vector<bool> createdNew;          // per write: a new file was meant (not a replacement)
    std::set<std::string> takenMeanwhile;  // names another process creates just before the write
    // Holds the last bytes for each path. Writing a path twice leaves one entry here but two in
    // writtenOrder.
    std::map<std::string, std::vector<std::uint8_t>> written;
    // A value other than Written makes each write fail with it, before anything is recorded.
    WriteResult writeResult = WriteResult::Written;
    std::vector<std::string> messages;
    // Text put here makes the matching command, O or C, end with kExitNoDesktop and a message that
    // contains it.
    std::string viewerReason, clipboardReason;
    ScreenMetrics metrics{800, 500, 1, 1, 20};
    std::vector<ViewerWindow> shown;
    std::vector<std::string> clipboardCalls;
    std::vector<std::uint8_t> clipboard;

    void showMessage(const std::string& caption, const std::string& text) override {
        messages.push_back(caption + "|" + text);
    }
    Answer ask(const std::string& caption, const std::string& text) override {
        questions.push_back(caption + "|" + text);
        // ADD_FAILURE does not stop the run, so Cancel is returned below to end the flow without
        // reading from an empty vector.
        if (answers.empty()) ADD_FAILURE() << "unexpected question";
        const Answer a = answers.empty() ? Answer::Cancel : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return a;
    }
    bool saveFileDialog(std::string& name) override {
        // Recorded before the dialog function runs, because that function may change the name.
        proposed.push_back(name);
        return dialog(name);
    }
    bool fileExists(const std::string& path) override { return existing.count(path) != 0; }
    WriteResult writeFile(const std::string& path, const std::uint8_t* head, std::size_t headBytes,
                          const std::uint8_t* body, std::size_t bodyBytes, bool createNew) override {
        if (writeResult != WriteResult::Written) return writeResult;
        // fileExists knows nothing of takenMeanwhile, so such a name looks free until this point.
        // Adding it to `existing` makes the next search for a free name pass over it, as it would
        // on a real disk.
        if (createNew && (existing.count(path) != 0 || takenMeanwhile.count(path) != 0)) {
            existing.insert(path);
            return WriteResult::Taken;
        }
        createdNew.push_back(createNew);
        // The two parts are joined so that a test can compare the result with a whole BMP file.
        std::vector<std::uint8_t> bytes(head, head + headBytes);
        bytes.insert(bytes.end(), body, body + bodyBytes);
        written[path] = bytes;
        writtenOrder.push_back(path);
        existing.insert(path);
        return WriteResult::Written;
    }
    // Just one character counts as a separator, so with '\\' set a '/' is an ordinary part of a
    // name.
    bool isPathSeparator(char c) const override { return c == separator; }
    bool openClipboard() override {
        clipboardCalls.push_back("open");
        return true;
    }
    bool setClipboardDib(const std::vector<std::uint8_t>& dib) override {
        clipboardCalls.push_back("set");
        clipboard = dib;
        return true;
    }
    void closeClipboard() override { clipboardCalls.push_back("close"); }
    ScreenMetrics screenMetrics() override { return metrics; }
    void runViewer(std::vector<ViewerWindow>& windows) override { shown = std::move(windows); }
    std::string viewerUnavailableReason() override { return viewerReason; }
    std::string clipboardUnavailableReason() override { return clipboardReason; }
};

// Bytes rise by 3 from the seed, modulo 256. Tests give their images different seeds and sizes
// where a mix-up between images has to show in the BMP bytes.
ImageBuffer gray8(int w, int h, int seed) {
    ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), 8, false, true);
    img.format |= kFormatGray;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(seed + i * 3);
    return img;
}

// Each test runs in a folder of its own, where the archives are written.
class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = fs::current_path();
        // The random number and the test name keep test processes that run at the same time out of
        // each other's folders.
        dir_ = fs::temp_directory_path() / ("tqv_flow_" + std::to_string(std::random_device{}()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        // Tests use relative names such as pics.tqv, and expect proposals such as pics.BMP, so the
        // current folder must be this one.
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Must come before the removal: some systems refuse to delete a folder that is a process's
        // current one.
        fs::current_path(saved_);
        fs::remove_all(dir_);
    }
    // Writes an archive of stored images; returns the BMP files extraction gives.
    std::vector<std::vector<std::uint8_t>> archive(const std::string& path, const std::vector<ImageBuffer>& images,
                                                   const std::vector<std::uint8_t>& tail = {}) {
        ArchiveWriter w;
        for (const auto& img : images) w.storedImage(img);
        w.raw(tail);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(w.bytes().data(), 1, w.bytes().size(), f);
        std::fclose(f);
        if (!tail.empty()) return {};
        // The expected files come from calling the extraction directly, without the platform, so
        // the tests check that the command flow passes the same bytes on.
        return extractFileToBmp(path);
    }
    int run(const std::vector<std::string>& args) { return runProgram(platform, args); }
    int runFatal(const std::vector<std::string>& args) {
        try {
            return runProgram(platform, args);
        } catch (const Error& e) {
            return reportFatal(platform, e);
        }
    }

    ScriptedPlatform platform;
    fs::path saved_, dir_;
};

TEST(NamingTest, DefaultNamesAndNumbering) {
    const struct {
        char separator;
        const char* archive;
        const char* defaultName;
        const char* numbered;  // with n = 0
    } cases[] = {
        {'\\', "C:\\pics\\trip.tqv", "C:\\pics\\trip.BMP", "C:\\pics\\tri0000.BMP"},
        {'\\', "C:\\a.b\\trip", "C:\\a.b\\trip.BMP", "C:\\a.b\\tri0000.BMP"},
        {'\\', "C:\\pics\\holiday.tqv", "C:\\pics\\holiday.BMP", "C:\\pics\\hol0000.BMP"},
        {'\\', "holiday.tqv", "holiday.BMP", "holi0000.BMP"},
        {'\\', "ab.tqv", "ab.BMP", "ab0000.BMP"},
        {'\\', "abcd.x", "abcd.BMP", "abcd0000.BMP"},
        {'\\', "abcde.x", "abcde.BMP", "abcd0000.BMP"},
        {'\\', "pics", "pics.BMP", "pics0000.BMP"},
        {'\\', "a/b.c/holiday", "a/b.BMP", "a/b0000.BMP"},
        {'/', "/home/u/pictures/holiday.tqv", "/home/u/pictures/holiday.BMP", "/home/u/pictures/hol0000.BMP"},
        {'/', "/home/a.b/trip", "/home/a.b/trip.BMP", "/home/a.b/tri0000.BMP"},
        {'/', "dir/v.tqv", "dir/v.BMP", "dir/v0000.BMP"},
        {'/', "dir/abc.tqv", "dir/abc.BMP", "dir/abc0000.BMP"},
        {'/', "x.tar.gz", "x.tar.BMP", "x.ta0000.BMP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        ScriptedPlatform p;
        p.separator = c.separator;
        const std::string name = defaultBmpName(c.archive, p);
        EXPECT_EQ(name, c.defaultName);
        // The position is an index into the whole path, folder included, and is worked out from
        // the default name, not from the archive's name.
        EXPECT_EQ(numberedName(name, numberingPosition(name, p), 0), c.numbered);
    }
    // At least four digits, more when needed; everything after the position is replaced.
    EXPECT_EQ(numberedName("holiday.BMP", 4, 7), "holi0007.BMP");
    EXPECT_EQ(numberedName("holi9999.BMP", 4, 10000), "holi10000.BMP");
}

TEST_F(FlowTest, OneImageOpensTheDialogWithoutAsking) {
    const auto bmps = archive("pics.tqv", {gray8(5, 3, 1)});
    EXPECT_EQ(run({"E", "pics.tqv"}), 0);
    // `answers` is empty here, so a question would also fail the test inside ask.
    EXPECT_TRUE(platform.questions.empty());
    EXPECT_EQ(platform.proposed, (std::vector<std::string>{"pics.BMP"}));
    ASSERT_EQ(platform.writtenOrder, (std::vector<std::string>{"pics.BMP"}));
    EXPECT_EQ(platform.written["pics.BMP"], bmps[0]);
}

TEST_F(FlowTest, AutomaticNamesSkipTakenOnesAndKeepCounting) {
    const auto bmps = archive("pics.tqv", {gray8(5, 3, 1), gray8(2, 2, 9), gray8(1, 4, 20)});
    // One answer serves three images: the question is put once for the archive, not once for each
    // image.
    platform.answers = {Answer::Yes};
    EXPECT_EQ(run({"e", "pics.tqv"}), 0);
    EXPECT_EQ(platform.questions, (std::vector<std::string>{"This TQV file contains 3 images|Create file names automatically?"}));
    EXPECT_TRUE(platform.proposed.empty());
    ASSERT_EQ(platform.writtenOrder, (std::vector<std::string>{"pics.BMP", "pics0000.BMP", "pics0001.BMP"}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(platform.written[platform.writtenOrder[i]], bmps[i]);

    archive("holiday.tqv", {gray8(5, 3, 1), gray8(2, 2, 9), gray8(1, 4, 20)});
    ScriptedPlatform second;
    second.answers = {Answer::Yes};
    // The default name and the numbers 0 and 2 are taken, so the three images get 1, 3 and 4: the
    // search steps over the gap at 2 and goes on from there.
    second.existing = {"holiday.BMP", "holi0000.BMP", "holi0002.BMP"};
    EXPECT_EQ(runProgram(second, {"Extract", "holiday.tqv"}), 0);
    EXPECT_EQ(second.writtenOrder, (std::vector<std::string>{"holi0001.BMP", "holi0003.BMP", "holi0004.BMP"}));
}

TEST_F(FlowTest, DialogPerImageAndCancelling) {
    // Answering No: one dialog per image with the next free name; cancelling
    // the second leaves one file, and the damaged image after it is never read.
    ArchiveWriter w;
    w.storedImage(gray8(5, 3, 1));
    w.storedImage(gray8(5, 3, 1));
    // The header and the length of 15 describe a 5 x 3 image of 8 bits, but one byte of data
    // follows, so reading this image fails.
    w.imageBlock(ImageHeader{5, 3, 8, 0, 0}, {1}, {}, {}, 15);
    {
        std::FILE* f = std::fopen("damaged.tqv", "wb");
        std::fwrite(w.bytes().data(), 1, w.bytes().size(), f);
        std::fclose(f);
    }
    platform.answers = {Answer::No};
    int dialogs = 0;
    // The counter is raised before the comparison: calls 1 and 2 return true and call 3 returns
    // false, so two files are written and the dialog for the third image is cancelled.
    platform.dialog = [&](std::string&) { return ++dialogs < 3; };
    // The result is 0 although the third image is damaged: its dialog comes first, and cancelling
    // it ends the run before the read error can be raised.
    EXPECT_EQ(run({"E", "damaged.tqv"}), 0);
    EXPECT_EQ(platform.proposed, (std::vector<std::string>{"damaged.BMP", "dama0000.BMP", "dama0001.BMP"}));
    EXPECT_EQ(platform.writtenOrder.size(), 2u);

    // The same archive read in full ends with "Read error!" after two files.
    ScriptedPlatform all;
    all.answers = {Answer::Yes};
    try {
        runProgram(all, {"E", "damaged.tqv"});
        ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgReadError);
    }
    // The error does not undo earlier work: the two images before the damaged one stay written.
    EXPECT_EQ(all.writtenOrder, (std::vector<std::string>{"damaged.BMP", "dama0000.BMP"}));
}

TEST_F(FlowTest, ManyImagesComeOutInOrderUpToTheCutOne) {
    // More images than decode ahead at once; 4-bit images with a palette
    // lend it to the plain 4-bit ones after them.
    std::vector<ImageBuffer> images;
    for (int i = 0; i < 40; ++i) {
        // In each group of four, image 0 is 4-bit with a palette, images 1 and 2 are 4-bit without
        // one, and image 3 is 8-bit gray. The two plain ones thus depend on an image decoded
        // before them, which would go wrong if decoding ahead lost the order.
        if (i % 4 == 3) {
            images.push_back(gray8(3 + i % 5, 2, i));
            continue;
        }
        ImageBuffer img = createImage(std::uint16_t(5 + i % 3), 3, 4, i % 4 == 0, true);
        for (std::size_t k = 0; k < img.pixels.size(); ++k) img.pixels[k] = std::uint8_t(k * 11 + i);
        // The start value depends on i: the palette of image 0 begins at 0 and that of image 4 at
        // 28. A palette borrowed from the wrong image would therefore change the BMP bytes.
        for (std::size_t k = 0; k < img.palette.size(); ++k) img.palette[k] = std::uint8_t(k * 3 + i * 7);
        images.push_back(img);
    }
    const auto bmps = archive("many.tqv", images);
    // An assertion that stops the test, since the loops below index bmps up to 39.
    ASSERT_EQ(bmps.size(), 40u);
    platform.answers = {Answer::Yes};
    EXPECT_EQ(run({"E", "many.tqv"}), 0);
    ASSERT_EQ(platform.writtenOrder.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(platform.written[platform.writtenOrder[i]], bmps[i]) << i;

    // The file cut inside the last image: 39 files, then "Read error!".
    fs::resize_file("many.tqv", fs::file_size("many.tqv") - 2);
    ScriptedPlatform cut;
    cut.answers = {Answer::Yes};
    try {
        runProgram(cut, {"E", "many.tqv"});
        ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgReadError);
    }
    ASSERT_EQ(cut.writtenOrder.size(), 39u);
    for (std::size_t i = 0; i < 39; ++i) EXPECT_EQ(cut.written[cut.writtenOrder[i]], bmps[i]) << i;
}

TEST_F(FlowTest, CancelAndChosenNames) {
    archive("pics.tqv", {gray8(5, 3, 1), gray8(2, 2, 9)});
    // Cancel at the question ends the run with code 0, before a dialog opens or a file is written.
    platform.answers = {Answer::Cancel};
    EXPECT_EQ(run({"E", "pics.tqv"}), 0);
    EXPECT_TRUE(platform.written.empty());
    EXPECT_TRUE(platform.proposed.empty());

    // A name chosen in the dialog is written; the default name stays free
    // and is proposed again.
    ScriptedPlatform p;
    p.answers = {Answer::No};
    // Both images go to sub/pics.BMP, so pics.BMP never enters `existing`. The second write meets
    // the file of the first; as the scripted writeFile refuses a new file there, two entries in
    // writtenOrder show that it was a replacement.
    p.dialog = [](std::string& name) {
        name = "sub/" + name;
        return true;
    };
    EXPECT_EQ(runProgram(p, {"E", "pics.tqv"}), 0);
    EXPECT_EQ(p.proposed, (std::vector<std::string>{"pics.BMP", "pics.BMP"}));
    EXPECT_EQ(p.writtenOrder, (std::vector<std::string>{"sub/pics.BMP", "sub/pics.BMP"}));
}

TEST_F(FlowTest, NameTakenMeanwhileIsNeverOverwritten) {
    // Automatic names: a file that appears under the next free name between
    // the check and the write is kept; the image takes the name after it.
    const auto bmps = archive("pics.tqv", {gray8(5, 3, 1), gray8(2, 2, 9)});
    platform.answers = {Answer::Yes};
    // The second image finds pics0000.BMP free, gets Taken from the write and moves on to
    // pics0001.BMP.
    platform.takenMeanwhile = {"pics0000.BMP"};
    EXPECT_EQ(run({"E", "pics.tqv"}), 0);
    EXPECT_EQ(platform.writtenOrder, (std::vector<std::string>{"pics.BMP", "pics0001.BMP"}));
    // Two entries, not three, because the refused attempt is not recorded.
    EXPECT_EQ(platform.createdNew, (std::vector<bool>{true, true}));
    EXPECT_EQ(platform.written["pics0001.BMP"], bmps[1]);

    // The dialog: taken while it was open, the name is asked for again,
    // with the next free one proposed.
    ScriptedPlatform asked;
    asked.answers = {Answer::No};
    asked.takenMeanwhile = {"pics.BMP"};
    EXPECT_EQ(runProgram(asked, {"E", "pics.tqv"}), 0);
    // Three dialogs for two images: the first name is refused at the write, so the first image is
    // asked about again and gets pics0000.BMP.
    EXPECT_EQ(asked.proposed, (std::vector<std::string>{"pics.BMP", "pics0000.BMP", "pics0001.BMP"}));
    EXPECT_EQ(asked.writtenOrder, (std::vector<std::string>{"pics0000.BMP", "pics0001.BMP"}));
    EXPECT_EQ(asked.written["pics0000.BMP"], bmps[0]);

    // A name that existed when the dialog returned it was confirmed there:
    // that file is replaced.
    ScriptedPlatform replace;
    replace.answers = {Answer::No};
    replace.existing = {"old.BMP"};
    replace.dialog = [](std::string& name) {
        name = "old.BMP";
        return true;
    };
    EXPECT_EQ(runProgram(replace, {"E", "pics.tqv"}), 0);
    EXPECT_EQ(replace.writtenOrder, (std::vector<std::string>{"old.BMP", "old.BMP"}));
    // old.BMP is in `existing` before each write, so neither write asks for a new file. Had
    // createNew been set, the write would have ended with Taken and a repeated dialog.
    EXPECT_EQ(replace.createdNew, (std::vector<bool>{false, false}));
}

// The POSIX platform's files: a new file is created where its name points
// and nowhere else, never over a file or through a link; a replacement puts
// a new file in place of a link instead of writing to the link's target.
TEST_F(FlowTest, PosixFilesNeverGoThroughLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX platform only";
#else
    // The real platform, working on files in the test's folder; the scripted one plays no part
    // here.
    auto posix = makePlatform();
    const std::uint8_t head[2] = {'B', 'M'}, body[3] = {1, 2, 3};
    const auto write = [&](const std::string& name, bool createNew) {
        return posix->writeFile(name, head, 2, body, 3, createNew);
    };
    // Gives an empty string when the file cannot be opened. The byte is held in an int so that EOF
    // stays distinct from the byte value 255.
    const auto content = [](const std::string& name) {
        std::FILE* f = std::fopen(name.c_str(), "rb");
        std::string s;
        for (int c; f && (c = std::fgetc(f)) != EOF;) s += char(c);
        if (f) std::fclose(f);
        return s;
    };
    fs::create_directories("outside");
    { std::FILE* f = std::fopen("outside/target", "wb"); std::fputs("keep", f); std::fclose(f); }
    { std::FILE* f = std::fopen("present.BMP", "wb"); std::fputs("keep", f); std::fclose(f); }
    // The target does not exist, so a check that follows the link would report the name as free,
    // and a plain open for writing would create a file in the other folder.
    fs::create_symlink("outside/planted.bmp", "dangling.BMP");
    fs::create_symlink("outside/target", "link.BMP");

    EXPECT_EQ(write("new.BMP", true), WriteResult::Written);
    EXPECT_EQ(content("new.BMP"), std::string("BM\x01\x02\x03"));
    EXPECT_EQ(write("present.BMP", true), WriteResult::Taken);
    EXPECT_EQ(content("present.BMP"), "keep");
    // The link itself counts as a file. Otherwise its name would be offered as free and each write
    // to it would come back as Taken.
    EXPECT_TRUE(posix->fileExists("dangling.BMP"));
    EXPECT_EQ(write("dangling.BMP", true), WriteResult::Taken);
    EXPECT_FALSE(fs::exists("outside/planted.bmp"));
    EXPECT_EQ(write("link.BMP", true), WriteResult::Taken);
    // The same name as in the line before, now as a replacement: the link becomes a regular file,
    // and the target still reads "keep" below.
    EXPECT_EQ(write("link.BMP", false), WriteResult::Written);
    EXPECT_FALSE(fs::is_symlink("link.BMP"));
    EXPECT_EQ(content("link.BMP"), std::string("BM\x01\x02\x03"));
    EXPECT_EQ(content("outside/target"), "keep");
    // This must differ from Taken: on Taken the flow tries another name, which would not help in a
    // missing folder, while CannotCreate ends the run with a message.
    EXPECT_EQ(write("no/such/folder.BMP", true), WriteResult::CannotCreate);
    // Nothing else is left in the folder: no temporary file.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename().string());
    // The sets must be equal, so one leftover name fails the test. "sub" comes from SetUp.
    EXPECT_EQ(names, (std::set<std::string>{"outside", "present.BMP", "dangling.BMP", "link.BMP", "new.BMP", "sub"}));
#endif
}

TEST_F(FlowTest, FailuresEndWithTheirMessage) {
    archive("pics.tqv", {gray8(5, 3, 1), gray8(2, 2, 9)});
    // `text` is only the beginning of the message after the caption, so long names need not be
    // spelled out, and `code` is the program's exit code. The usage cases end with 0, the others
    // with a code for their kind of failure.
    const struct {
        const char* name;
        std::function<void(ScriptedPlatform&)> setUp;
        std::vector<std::string> args;
        int code;
        std::string text;
    } cases[] = {
        {"no arguments", [](ScriptedPlatform&) {}, {}, 0, "Usage: VADUZARO.EXE commmand FileName\n"},
        {"three arguments", [](ScriptedPlatform&) {}, {"E", "pics.tqv", "x"}, 0, "Usage: VADUZARO.EXE"},
        {"missing archive", [](ScriptedPlatform&) {}, {"E", "none.tqv"}, 6, "Can't open file: none.tqv"},
        {"unknown command", [](ScriptedPlatform&) {}, {"Xtract", "pics.tqv"}, 2, "Unknown command: Xtract"},
        {"output cannot be created", [](ScriptedPlatform& p) {
             // The answer is needed to get past the question about the two images and as far as
             // the write.
             p.answers = {Answer::Yes};
             p.writeResult = WriteResult::CannotCreate;
         }, {"E", "pics.tqv"}, 6, "Can't open file: pics.BMP"},
        {"short write", [](ScriptedPlatform& p) {
             p.answers = {Answer::Yes};
             p.writeResult = WriteResult::ShortWrite;
         }, {"E", "pics.tqv"}, 5, "Write error for file pics.BMP"},
        {"chosen name longer than the path buffer", [](ScriptedPlatform& p) {
             p.answers = {Answer::No};
             p.dialog = [](std::string& name) {
                 // 304 characters with the extension; the message repeats the name, and the length
                 // check in the loop below shows that the text is still held to its buffer.
                 name = std::string(300, 'n') + ".BMP";
                 return true;
             };
         }, {"E", "pics.tqv"}, 6, "Can't open file: nnn"},
    };
    // An archive whose default name does not fit the path buffer: refused
    // before any dialog or image.
    const std::string longDir = "sub/" + std::string(200, 'd');
    fs::create_directories(longDir);
    const std::string longArchive = longDir + "/" + std::string(60, 'b') + ".tqv";
    archive(longArchive, {gray8(5, 3, 1)});
    ScriptedPlatform longName;
    try {
        runProgram(longName, {"E", longArchive});
        ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
        EXPECT_EQ(e.number(), kMsgCantOpen);
        // The error carries the full name.
        EXPECT_EQ(e.argument(), longDir + "/" + std::string(60, 'b') + ".BMP");
    }
    EXPECT_TRUE(longName.proposed.empty());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform p;
        c.setUp(p);
        // No case expects -1, so a run that sets no code cannot pass by chance.
        int code = -1;
        try {
            code = runProgram(p, c.args);
        } catch (const Error& e) {
            // Some failures arrive as an exception and others as a returned code with the message
            // already shown. Both ways end in one code and one message.
            code = reportFatal(p, e);
        }
        EXPECT_EQ(code, c.code);
        ASSERT_EQ(p.messages.size(), 1u);
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test.
        EXPECT_EQ(p.messages[0].rfind(std::string(kProgramCaption) + "|" + c.text, 0), 0u) << p.messages[0];
        // The caption and the '|' that showMessage adds are taken off first. The limit is one
        // below the buffer size, which leaves room for a terminating zero.
        EXPECT_LE(p.messages[0].size() - std::string(kProgramCaption).size() - 1, kTextBufferSize - 1);
        EXPECT_TRUE(p.written.empty());
    }
}

// Small images are doubled until a side reaches 256: 100 x 50 becomes 400 x 200, while 300 x 10
// stays. An image too large for the screen shrinks in proportion, 900 x 600 to 690 x 460. The
// position is half the space left, rounded down: (1024 - 400) / 2 = 312, and (0 - 7) / 2 gives -4.
TEST(GeometryTest, WindowSizesAndPositions) {
    const struct {
        int w, h;
        ScreenMetrics metrics;
        int width, height, x, y;
    } cases[] = {
        {100, 50, {1024, 768, 1, 1, 20}, 400, 200, 312, 284},
        {16, 16, {1024, 768, 1, 1, 20}, 256, 256, 384, 256},
        {1, 1, {1024, 768, 1, 1, 20}, 256, 256, 384, 256},
        {300, 10, {1024, 768, 1, 1, 20}, 300, 10, 362, 379},
        {900, 600, {800, 500, 1, 1, 20}, 690, 460, 55, 20},
        // Nothing to enlarge in an empty image; a screen too small to fit.
        {0, 5, {800, 500, 1, 1, 20}, 0, 5, 400, 247},
        {40, 0, {800, 500, 1, 1, 20}, 40, 0, 380, 250},
        {50, 50, {0, 0, 1, 1, 20}, 7, 7, -4, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const WindowGeometry g = viewerGeometry(c.w, c.h, c.metrics);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.height, c.height);
        EXPECT_EQ(g.x, c.x);
        EXPECT_EQ(g.y, c.y);
    }
}

TEST(GeometryTest, TitlesFitTheirBuffer) {
    ImageHead head;
    head.width = 7;
    head.height = 3;
    // The title shows only the depth, 16, without the gray flag. The size of 42 matches 7 x 3
    // pixels of two bytes.
    head.format = 16 | kFormatGray;
    head.pixelBytes = 42;
    EXPECT_EQ(viewerTitle("pics.tqv", head, 0, 1), "File pics.tqv, image 7x3x16, size - 42");
    // The index counts from 0 and the title from 1. The number is left out when the archive holds
    // one image, as in the line before.
    EXPECT_EQ(viewerTitle("pics.tqv", head, 2, 3), "File pics.tqv, image 7x3x16, size - 42, number: 3");
    // The name alone is longer than the buffer. The ends checked below show that characters are
    // dropped from the name, while "File " and all the figures stay.
    const std::string title = viewerTitle(std::string(400, 'p') + ".tqv", head, 2, 3);
    EXPECT_EQ(title.size(), kTextBufferSize - 1);
    EXPECT_TRUE(title.ends_with("pp.tqv, image 7x3x16, size - 42, number: 3")) << title;
    EXPECT_TRUE(title.starts_with("File ppp")) << title;
}

TEST_F(FlowTest, OpenShowsEveryImageWithItsArchivedDepth) {
    // 100 x 50 pixels of four bytes make the 20000 in the second title, which gives the depth
    // stored in the archive.
    ImageBuffer deep = createImage(100, 50, 32, false, true);
    const auto bmps = archive("sub/pics.tqv", {gray8(900, 600, 1), deep, gray8(16, 16, 3)});
    EXPECT_EQ(run({"o", "sub/pics.tqv"}), 0);
    ASSERT_EQ(platform.shown.size(), 3u);
    const auto& w = platform.shown;
    // The folder is dropped from the title, although the command was given sub/pics.tqv.
    EXPECT_EQ(w[0].title, "File pics.tqv, image 900x600x8, size - 540000, number: 1");
    EXPECT_EQ(w[1].title, "File pics.tqv, image 100x50x32, size - 20000, number: 2");
    EXPECT_EQ(w[2].title, "File pics.tqv, image 16x16x8, size - 256, number: 3");
    EXPECT_EQ(std::vector<int>({w[0].clientWidth, w[0].clientHeight, w[0].x, w[0].y}), (std::vector<int>{690, 460, 55, 20}));
    // Doubled twice to 400 x 200, then centred on the default 800 x 500 screen: (800 - 400) / 2 =
    // 200 and (500 - 200) / 2 = 150.
    EXPECT_EQ(std::vector<int>({w[1].clientWidth, w[1].clientHeight, w[1].x, w[1].y}), (std::vector<int>{400, 200, 200, 150}));
    // A DIB is a BMP file without its 14-byte file header. Giving both end iterators makes
    // std::equal compare the lengths too.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(std::equal(w[i].dib.begin(), w[i].dib.end(), bmps[i].begin() + 14, bmps[i].end()));

    archive("one.tqv", {gray8(3, 3, 1)});
    ScriptedPlatform p;
    EXPECT_EQ(runProgram(p, {"Open", "one.tqv"}), 0);
    ASSERT_EQ(p.shown.size(), 1u);
    EXPECT_EQ(p.shown[0].title, "File one.tqv, image 3x3x8, size - 9");
}

TEST_F(FlowTest, CopyTakesTheFirstImage) {
    const auto bmps = archive("pics.tqv", {gray8(5, 3, 1), gray8(2, 2, 9)});
    EXPECT_EQ(run({"C", "pics.tqv"}), 0);
    // The data has to be set between open and close, and each call is made once.
    EXPECT_EQ(platform.clipboardCalls, (std::vector<std::string>{"open", "set", "close"}));
    EXPECT_TRUE(std::equal(platform.clipboard.begin(), platform.clipboard.end(), bmps[0].begin() + 14, bmps[0].end()));
}

TEST_F(FlowTest, NoDesktopEndsWithAClearMessage) {
    archive("pics.tqv", {gray8(5, 3, 1)});
    platform.viewerReason = "no display";
    platform.clipboardReason = "no clipboard";
    // A missing desktop gives a returned code and a message, not an exception, so both commands
    // can run one after the other on the same platform.
    EXPECT_EQ(run({"O", "pics.tqv"}), kExitNoDesktop);
    EXPECT_EQ(run({"C", "pics.tqv"}), kExitNoDesktop);
    EXPECT_TRUE(platform.shown.empty());
    // Not even "open" is recorded: the reason is looked at before the clipboard is touched.
    EXPECT_TRUE(platform.clipboardCalls.empty());
    ASSERT_EQ(platform.messages.size(), 2u);
    EXPECT_NE(platform.messages[0].find("no display"), std::string::npos);
    EXPECT_NE(platform.messages[1].find("no clipboard"), std::string::npos);
    // Extraction needs no desktop.
    EXPECT_EQ(run({"E", "pics.tqv"}), 0);
}

}  // namespace
}  // namespace tqv::front
