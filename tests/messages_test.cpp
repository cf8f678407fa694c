/*
 * Checks that a message number and an argument turn into the exact text, and that the text stays
 * within a fixed length. A table pins the full wording for numbers 0 to 9; an empty argument in a
 * row also states that its message takes none. The second test passes in a path of more than 600
 * characters and expects dots in its middle, while both ends of the path survive.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/messages.h"

namespace tqv {
namespace {

TEST(MessagesTest, TextsWithTheirArgument) {
    const struct {
        int number;
        const char* argument;
        const char* text;
    } cases[] = {
        {0, "", "Usage: VADUZARO.EXE commmand FileName\nCommands:\n\tO - Open image[s] for viewing\n"
                "\tC - Copy first image to clipboard\n\tE - Extract image[s] to Windows 3.0 BMP file[s]"},
        {1, "a.tqv", "File not found: a.tqv"},
        {2, "Xtract", "Unknown command: Xtract"},
        {3, "/tmp/a.tqv", "/tmp/a.tqv: bad file!"},
        {4, "", "Read error!"},
        {5, "out.BMP", "Write error for file out.BMP"},
        {6, "C:\\pics\\trip.tqv", "Can't open file: C:\\pics\\trip.tqv"},
        {7, "", "Out of memory!"},
        {8, "", "This TQV file contains no images!"},
        {9, "", "Can`t process archived raw images!\nTry to use TQV program."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatMessage(c.number, c.argument), c.text);
        EXPECT_EQ(messageTakesArgument(c.number), std::string(c.argument) != "") << c.number;
    }
    EXPECT_EQ(formatMessage(Error(kMsgBadFile, "x")), "x: bad file!");
}

TEST(MessagesTest, LongArgumentsAreCutInTheMiddle) {
    const std::string path = "/start/" + std::string(600, 'a') + "/name.tqv";
    for (int number : {2, 3, 5, 6}) {
        const std::string text = formatMessage(number, path);
        EXPECT_EQ(text.size(), kTextBufferSize - 1) << number;
        EXPECT_NE(text.find("/start/"), std::string::npos);
        EXPECT_NE(text.find("..."), std::string::npos);
        EXPECT_NE(text.find("/name.tqv"), std::string::npos);
    }
    EXPECT_EQ(formatMessage(3, path).substr(kTextBufferSize - 1 - 11), ": bad file!");
    // An argument that just fits is left whole.
    const std::string fits(255 - 17, 'b');
    // The fixed wording has 17 characters, so 238 more make exactly 255; one further character
    // causes the cut, and the length stays 255.
    EXPECT_EQ(formatMessage(6, fits), "Can't open file: " + fits);
    EXPECT_EQ(formatMessage(6, fits + "c").size(), 255u);
    // Seven characters leave four beside the three dots, two from each end.
    EXPECT_EQ(shortenMiddle("abcdefghij", 7), "ab...ij");
    EXPECT_EQ(shortenMiddle("abc", 3), "abc");
}

}  // namespace
}  // namespace tqv
