/*
 * Turns a message number and an optional argument into display text: the number indexes a fixed
 * table, and the argument replaces the format's %s after being shortened to the room left.
 */
#include "common/messages.h"

#include <cstring>

namespace tqv {

namespace {

const char* const kMessages[kMessageCount] = {
    ("Usage: VADUZARO.EXE commmand FileName\nCommands:\n\tO - Open image[s] for viewing\n"
     "\tC - Copy first image to clipboard\n\tE - Extract image[s] to Windows 3.0 BMP file[s]"),
    "File not found: %s",
    "Unknown command: %s",
    "%s: bad file!",
    "Read error!",
    "Write error for file %s",
    "Can't open file: %s",
    "Out of memory!",
    "This TQV file contains no images!",
    "Can`t process archived raw images!\nTry to use TQV program.",
};

}  // namespace

const char* messageFormat(int number) {
    // An unknown number yields an empty format, so the functions built on it return false or an
    // empty string instead of reading past the table.
    if (number < 0 || number >= kMessageCount) return "";
    return kMessages[number];
}

bool messageTakesArgument(int number) { return std::strstr(messageFormat(number), "%s") != nullptr; }

std::string shortenMiddle(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    static constexpr char kDots[] = "...";
    if (limit < 3) return text.substr(0, limit);
    // With limit 10, keep is 7: head 3 and tail 4 plus three dots make 10, an odd byte going to
    // the tail.
    const std::size_t keep = limit - 3;
    const std::size_t head = keep / 2;
    const std::size_t tail = keep - head;
    return text.substr(0, head) + kDots + text.substr(text.size() - tail);
}

std::string formatMessage(int number, const std::string& argument) {
    const std::string format = messageFormat(number);
    const std::size_t at = format.find("%s");
    if (at == std::string::npos) return format.substr(0, kTextBufferSize - 1);
    const std::size_t fixed = format.size() - 2;
    // One of the 256 bytes is left for the terminator: message 5 has 21 fixed bytes, so its
    // argument gets 234.
    const std::size_t room = fixed < kTextBufferSize - 1 ? kTextBufferSize - 1 - fixed : 0;
    return format.substr(0, at) + shortenMiddle(argument, room) + format.substr(at + 2);
}

}  // namespace tqv
