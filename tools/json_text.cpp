#include "tools/json_text.h"

#include <cstdio>

#include "tools/safe_file.h"

namespace tqv::tool {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one; *consumed is what to step over: the sequence, or else
// the longest start of one that could still have been completed (at least
// one byte), which stands for one U+FFFD.
std::size_t utf8SequenceAt(const std::string& s, std::size_t i, std::size_t* consumed) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    *consumed = 1;
    if (b < 0x80) return 1;
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
        *consumed = k + 1;
    }
    return length;
}

}  // namespace

bool validUtf8(const std::string& s) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size(); i += used)
        if (utf8SequenceAt(s, i, &used) == 0) return false;
    return true;
}

std::string jsonEscape(const std::string& s) {
    std::string o;
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size(); i += used) {
        const std::size_t n = utf8SequenceAt(s, i, &used);
        if (n == 0) {
            o += "\\ufffd";
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o.append(s, i, n);
        }
    }
    return o;
}

std::string jsonBytes(const std::string& s) {
    std::string o;
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            o += ch;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        }
    }
    return o;
}

void printJsonFile(const std::string& name, const char* indent) {
    out::print("%s\"file\": \"%s\",\n", indent, jsonEscape(name).c_str());
    if (!validUtf8(name)) out::print("%s\"file_bytes\": \"%s\",\n", indent, jsonBytes(name).c_str());
}

}  // namespace tqv::tool
