// JSON text for the tool's --json output: string bodies that stay valid
// JSON whatever the bytes of a file name are.
#pragma once

#include <string>

namespace tqv::tool {

// True when `s` is well-formed UTF-8.
bool validUtf8(const std::string& s);

// A JSON string body: quotes, backslashes and control characters escaped;
// each ill-formed UTF-8 sequence (its longest start that could still have
// been one, or a single byte) becomes U+FFFD, so the output stays JSON.
std::string jsonEscape(const std::string& s);

// Every byte as the character of the same number (U+0000 to U+00FF, written
// \u00XX where it is not printable ASCII), for a name that is not UTF-8:
// its bytes, recoverable from the JSON.
std::string jsonBytes(const std::string& s);

// The JSON "file" member (and "file_bytes" for a name that is not UTF-8).
// `indent` starts each line; the members end with a comma.
void printJsonFile(const std::string& name, const char* indent);

}  // namespace tqv::tool
