// The viewer's messages, indexed by message number (which is also the exit
// code), and their formatting into the viewer's 256-byte text buffer.
#pragma once

#include <cstddef>
#include <string>

#include "common/tqv_error.h"

namespace tqv {

inline constexpr int kMessageCount = 10;
// Capacity of the message text buffer and of a viewer window's title,
// terminator included.
inline constexpr std::size_t kTextBufferSize = 256;

// The format of message `number` (0..9); "%s" marks the one argument.
const char* messageFormat(int number);
// True when the message takes a string argument.
bool messageTakesArgument(int number);

// Replaces the middle of `text` by "..." so that it is at most `limit` bytes,
// keeping its start and its end (a path keeps its drive and its file name).
std::string shortenMiddle(const std::string& text, std::size_t limit);

// The message text with its argument filled in, cut to fit the buffer: a long
// argument loses its middle, the fixed text stays whole.
std::string formatMessage(int number, const std::string& argument = {});
inline std::string formatMessage(const Error& e) { return formatMessage(e.number(), e.argument()); }

}  // namespace tqv
