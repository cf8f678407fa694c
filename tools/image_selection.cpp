/*
 * Turns a list of image numbers into sorted indexes, and a name pattern into file names.
 * ImageSelection works in two steps: parse checks the syntax and stores ranges without knowing the
 * archive, and resolve measures them against the image count and expands them. The pattern
 * functions all read a % and the character after it as one unit. expandName reports no errors, so
 * checkNamePattern has to come first if a bad pattern is to be refused.
 */
#include "tools/image_selection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tqv::tool {

namespace {

// strtoull alone would accept leading blanks, a sign and trailing text, so the string must be all
// digits first. On failure v is left as it was.
bool parseIndex(const std::string& s, std::size_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    // Overflow shows only in errno, which strtoull does not reset on success, so an older error
    // has to be cleared here.
    errno = 0;
    const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
    if (errno != 0) return false;
    v = std::size_t(n);
    return true;
}

}  // namespace

// An empty item fails in parseIndex, so "", "1,,2" and "3," are refused; so is "1-2-3", whose part
// after the first dash, "2-3", is not all digits. Ranges are added to those already held.
bool ImageSelection::parse(const std::string& text, std::string& error) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        Range r{0, 0, false};
        bool ok;
        if (dash == std::string::npos) {
            ok = parseIndex(item, r.first);
            r.last = r.first;
        } else {
            // In "5-" the dash is at 1 and the size is 2, so the range is open; r.last stays 0 and
            // is not compared.
            r.open = dash + 1 == item.size();
            ok = parseIndex(item.substr(0, dash), r.first) &&
                 (r.open || parseIndex(item.substr(dash + 1), r.last)) && (r.open || r.first <= r.last);
        }
        if (!ok) {
            error = "'" + text + "' is not a list of image numbers such as 2 or 0-3,7";
            return false;
        }
        ranges_.push_back(r);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool ImageSelection::resolve(std::size_t count, std::vector<std::size_t>& indexes, std::string& error) const {
    indexes.clear();
    for (const Range& r : ranges_) {
        // With no images, count - 1 would wrap round, so 0 is used and the check below refuses the
        // range.
        const std::size_t last = r.open ? (count ? count - 1 : 0) : r.last;
        if (r.first >= count || last >= count) {
            error = "image " + std::to_string(r.first >= count ? r.first : last) + " is past the last one (" +
                    std::to_string(count) + " image(s), numbered from 0)";
            return false;
        }
        for (std::size_t i = r.first; i <= last; ++i) indexes.push_back(i);
    }
    // std::unique drops only equal neighbours, so the sort must come first: "2,0-3" gives
    // 2,0,1,2,3, then 0,1,2,2,3, then 0,1,2,3.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return true;
}

bool checkNamePattern(const std::string& pattern, std::string& error) {
    if (pattern.empty()) {
        error = "the name pattern is empty";
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 == pattern.size() || std::string("nice%").find(pattern[i + 1]) == std::string::npos) {
            error = "name pattern '" + pattern + "': use %n (name), %i (index), %c (count), %e (extension) or %%";
            return false;
        }
        ++i;
    }
    return true;
}

bool namePatternHasIndex(const std::string& pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (pattern[i + 1] == 'i') return true;
        // Steps over the second character, so that "%%i" counts as a percent sign and a plain i,
        // not as an index.
        ++i;
    }
    return false;
}

std::string expandName(const std::string& pattern, const NameFields& f) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'n': out += f.name; break;
            case 'c': out += std::to_string(f.count); break;
            case 'e': out += f.extension; break;
            case 'i': {
                const std::string index = std::to_string(f.index);
                const std::size_t width = std::to_string(f.count).size();
                if (index.size() < width) out.append(width - index.size(), '0');
                out += index;
                break;
            }
            default: out += pattern[i]; break;
        }
    }
    return out;
}

}  // namespace tqv::tool
