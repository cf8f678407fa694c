// Which images of an archive a command works on (`--images 0-3,7`), and the
// names the extracted files get (`--name '%n-%i.%e'`).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tqv::tool {

// A list of image numbers and ranges: "2", "0-3,7", "5-" (5 to the last).
class ImageSelection {
public:
    // False with the reason when `text` is not such a list.
    bool parse(const std::string& text, std::string& error);
    bool empty() const { return ranges_.empty(); }
    // The chosen indexes of an archive of `count` images, ascending, each
    // once. False with the reason when one is past the last image.
    bool resolve(std::size_t count, std::vector<std::size_t>& indexes, std::string& error) const;

private:
    struct Range {
        std::size_t first, last;
        bool open;  // to the last image
    };
    std::vector<Range> ranges_;
};

// File names from a pattern: %n the archive's name (without its folder and
// extension), %i the image's index zero-padded to the width of the image
// count (07 in an archive of 12, so that the names sort in image order), %c
// the image count, %e the file format's extension, %% a percent sign.
struct NameFields {
    std::string name;
    std::size_t index = 0;
    std::size_t count = 1;
    std::string extension;
};

inline constexpr const char* kDefaultNamePattern = "%n.%i.%e";

// False with the reason for an unknown or unfinished % sequence.
bool checkNamePattern(const std::string& pattern, std::string& error);
// True when the names the pattern gives differ from image to image.
bool namePatternHasIndex(const std::string& pattern);
std::string expandName(const std::string& pattern, const NameFields& fields);

}  // namespace tqv::tool
