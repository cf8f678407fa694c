// The tool's option parser, image lists, name patterns and Netpbm writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli_options.h"
#include "tools/image_selection.h"
#include "tools/netpbm_writer.h"

namespace {

using tqv::tool::OptionSpec;
using tqv::tool::ParsedArgs;

// The values matter: render() prints them as numbers, so the expected strings in AcceptedForms
// spell kOut as 1, kThreads as 2, kVerbose as 3, kForce as 4 and kFormat as 5. Reordering the
// names breaks those strings.
enum { kOut = 1, kThreads, kVerbose, kForce, kFormat, kFormatAll };
// Each entry gives the long name, the short letter (0 for none), whether a value follows, and the
// id. "format" is deliberately a prefix of "format-all", which the exact-match and ambiguity cases
// depend on.
const std::vector<OptionSpec> kSpecs = {{"output", 'o', true, kOut},     {"threads", 'j', true, kThreads},
                                        {"verbose", 'v', false, kVerbose}, {"force", 'f', false, kForce},
                                        {"format", 0, true, kFormat},      {"format-all", 0, false, kFormatAll}};

// Flattens a parse result into one comparable string: options as id=value in the order they were
// parsed, a bar, then the operands. A flag has an empty value, so "-vf a" gives "3= 4= | a";
// without operands the string ends at the bar.
std::string render(const ParsedArgs& p) {
    std::string s;
    for (const auto& o : p.options) s += std::to_string(o.id) + "=" + o.value + " ";
    s += "|";
    for (const auto& w : p.operands) s += " " + w;
    return s;
}

TEST(CliOptions, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string parsed;
    } cases[] = {
        {{"--threads=4", "a"}, "2=4 | a"},
        {{"--threads", "4", "a"}, "2=4 | a"},
        {{"-j4", "a"}, "2=4 | a"},
        {{"-j", "4", "a"}, "2=4 | a"},
        {{"-vf", "a"}, "3= 4= | a"},
        {{"-vfj2"}, "3= 4= 2=2 |"},
        {{"-vo", "x", "a"}, "3= 1=x | a"},
        {{"a", "-o", "-", "b"}, "1=- | a b"},  // options after operands, '-' a value
        {{"-", "--thr=3"}, "2=3 | -"},         // a unique start of a long name
        {{"--", "-v", "--force"}, "| -v --force"},
        {{"--output="}, "1= |"},
        {{"--format", "png"}, "5=png |"},      // exact name beats the longer one it starts
    };
    // A fresh ParsedArgs per case keeps options from piling up across cases.
    for (const auto& c : cases) {
        ParsedArgs p;
        std::string error;
        ASSERT_TRUE(tqv::tool::parseOptions(c.args, kSpecs, p, error)) << c.args[0] << ": " << error;
        EXPECT_EQ(render(p), c.parsed) << c.args[0];
    }
}

// The messages are compared in full, so their wording is part of the contract. Long options are
// named without their "=value" part, short ones by the letter at fault, even inside a cluster such
// as "-vx". "--form" starts both format names and equals neither, hence ambiguous.
TEST(CliOptions, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--method", "mode1"}, "unrecognized option '--method'"},
        {{"--method=mode1"}, "unrecognized option '--method'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-vx"}, "invalid option -- 'x'"},
        {{"--force=yes"}, "option '--force' doesn't allow an argument"},
        {{"--threads"}, "option '--threads' requires an argument"},
        {{"a", "-j"}, "option requires an argument -- 'j'"},
        {{"--form", "png"}, "option is ambiguous '--form'"},
    };
    for (const auto& c : cases) {
        ParsedArgs p;
        std::string error;
        EXPECT_FALSE(tqv::tool::parseOptions(c.args, kSpecs, p, error)) << c.args[0];
        EXPECT_EQ(error, c.error);
    }
}

// Selection works in two steps: parse() checks the text alone, and resolve() applies it to a
// number of images. The result is ascending and free of duplicates, as "7,0-1,1" giving 0, 1, 7
// shows; an open range such as "3-" runs to the last image.
TEST(ImageSelection, ListsAndRanges) {
    struct Case {
        const char* text;
        std::size_t count;
        std::vector<std::size_t> indexes;
    } cases[] = {
        {"2", 5, {2}}, {"0-3,7", 8, {0, 1, 2, 3, 7}}, {"7,0-1,1", 8, {0, 1, 7}}, {"3-", 6, {3, 4, 5}}, {"0-0", 1, {0}},
    };
    for (const auto& c : cases) {
        tqv::tool::ImageSelection s;
        std::string error;
        std::vector<std::size_t> got;
        ASSERT_TRUE(s.parse(c.text, error)) << c.text;
        ASSERT_TRUE(s.resolve(c.count, got, error)) << c.text << ": " << error;
        EXPECT_EQ(got, c.indexes) << c.text;
    }
    // These fail on syntax alone, before an image count is known: empty items, a reversed range,
    // signs, blanks and a second dash.
    for (const char* bad : {"", "a", "1,", ",1", "3-1", "-2", "1-2-3", "1 ,2", "+1"}) {
        tqv::tool::ImageSelection s;
        std::string error;
        EXPECT_FALSE(s.parse(bad, error)) << bad;
    }
    // Valid syntax, so parse() must accept it; only resolve() can refuse. With 5 images the last
    // index is 4, and even the open range "5-" is an error, not an empty selection.
    for (const char* past : {"5", "0-5", "5-"}) {
        tqv::tool::ImageSelection s;
        std::string error;
        std::vector<std::size_t> got;
        ASSERT_TRUE(s.parse(past, error));
        EXPECT_FALSE(s.resolve(5, got, error)) << past;
        EXPECT_NE(error.find("image 5 is past the last one (5 image(s)"), std::string::npos) << error;
    }
}

TEST(NamePattern, PaddedToTheImageCount) {
    using tqv::tool::expandName;
    const char* p = tqv::tool::kDefaultNamePattern;
    EXPECT_EQ(expandName(p, {"pics", 7, 12, "png"}), "pics.07.png");
    EXPECT_EQ(expandName(p, {"pics", 11, 12, "png"}), "pics.11.png");
    EXPECT_EQ(expandName(p, {"pics", 0, 1, "bmp"}), "pics.0.bmp");
    // The padding follows the digits of the count, not of the largest index: with 10 images the
    // largest index is 9, yet it is written 09.
    EXPECT_EQ(expandName(p, {"pics", 9, 10, "bmp"}), "pics.09.bmp");
    EXPECT_EQ(expandName(p, {"pics", 5, 100, "bmp"}), "pics.005.bmp");
    // %c gives the count and %% a single percent sign; other characters, the slash included, pass
    // through unchanged.
    EXPECT_EQ(expandName("%n/%c-%i%%.%e", {"a", 3, 4, "pam"}), "a/4-3%.pam");
    std::string error;
    for (const char* good : {"%n.%i.%e", "x%%", "plain"}) EXPECT_TRUE(tqv::tool::checkNamePattern(good, error)) << good;
    for (const char* bad : {"", "%", "%n.%d", "a%"}) EXPECT_FALSE(tqv::tool::checkNamePattern(bad, error)) << bad;
    EXPECT_TRUE(tqv::tool::namePatternHasIndex("%n.%i"));
    // Here %% is an escaped percent sign followed by a plain letter i, so a bare search for "%i"
    // would give the wrong answer.
    EXPECT_FALSE(tqv::tool::namePatternHasIndex("%n.%%i"));
}

// The stride is in bytes and may exceed what the pixels of a row need; the palette holds three
// bytes per entry.
tqv::DisplayImage image(tqv::DisplayLayout layout, std::uint32_t w, std::uint32_t h, std::size_t stride,
                        std::vector<std::uint8_t> pixels, std::vector<std::uint8_t> palette = {}) {
    tqv::DisplayImage d;
    d.width = w, d.height = h, d.layout = layout, d.stride = stride, d.pixels = std::move(pixels);
    d.palette = std::move(palette);
    return d;
}

// Building from the iterator range keeps zero bytes, so header and binary samples can be compared
// as one string.
std::string asText(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(NetpbmWriter, HeadersAndSamples) {
    using tqv::DisplayLayout;
    using tqv::tool::NetpbmKind;
    // Rows with padding at the end of the stride, which never reaches the file.
    const auto opaque = image(DisplayLayout::Rgba8, 2, 1, 12, {1, 2, 3, 255, 4, 5, 6, 255, 9, 9, 9, 9});
    // Two pixels use 8 of the 12 stride bytes, so the four 9s must be missing. With every alpha at
    // 255, the writer drops to three channels.
    EXPECT_EQ(asText(tqv::tool::writeNetpbm(opaque, NetpbmKind::Pam)),
              "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n\1\2\3\4\5\6");
    const auto clear = image(DisplayLayout::Rgba8, 1, 2, 4, {1, 2, 3, 0, 4, 5, 6, 128});
    // The samples contain a zero byte, so the expected string needs its explicit length: 65 header
    // bytes plus 8 samples make 73.
    EXPECT_EQ(asText(tqv::tool::writeNetpbm(clear, NetpbmKind::Pam)),
              std::string("P7\nWIDTH 1\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3\0\4\5\6\x80", 73));
    // The PNM form has no alpha channel, so the same image loses its fourth samples.
    EXPECT_EQ(asText(tqv::tool::writeNetpbm(clear, NetpbmKind::Pnm)), "P6\n1 2\n255\n\1\2\3\4\5\6");
    const auto gray = image(DisplayLayout::Gray8, 3, 1, 4, {0, 128, 255, 7});
    EXPECT_EQ(asText(tqv::tool::writeNetpbm(gray, NetpbmKind::Pnm)), std::string("P5\n3 1\n255\n\0\x80\xff", 14));
    const auto indexed = image(DisplayLayout::Indexed8, 2, 1, 2, {1, 0}, {10, 11, 12, 20, 21, 22});
    // Indexes 1 and 0 are looked up in the palette: entry 1 is 20, 21, 22 (\x14\x15\x16), then
    // entry 0 is 10, 11, 12 (\n\v\f).
    EXPECT_EQ(asText(tqv::tool::writeNetpbm(indexed, NetpbmKind::Pnm)), "P6\n2 1\n255\n\x14\x15\x16\n\v\f");
}

}  // namespace
