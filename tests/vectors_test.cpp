// Conformance against the reference vectors: every NAME.tqv is extracted the
// way the viewer's E command extracts it and compared with NAME.<i>.bmp byte
// for byte; bad archives must end with the message number their json names.
// Archives whose method is not built yet are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "output/extract.h"

namespace tqv {
namespace {

namespace fs = std::filesystem;

// Each archive found below the vector directory becomes one parameterised test, listed when the
// suite is instantiated. A test first reads the message number, if one is expected, from the json
// beside the archive, then extracts everything into memory. From there it is skipped, compares the
// error number, or compares the images one by one.
struct Vector {
    fs::path archive;  // .../folder/NAME.tqv
    std::string name;  // folder_NAME
};

// gtest finds this by argument-dependent lookup and prints the path for a parameter instead of its
// raw bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.archive.string(); }

std::vector<Vector> findVectors() {
    std::vector<Vector> found;
    const fs::path root(TQV_VECTORS_DIR);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".tqv") continue;
        std::string name = entry.path().parent_path().filename().string() + "_" + entry.path().stem().string();
        // gtest accepts only letters, digits and underscores in parameter names, so folder "a-b"
        // with "c.tqv" gives "a_b_c". The cast matters because isalnum is undefined for negative
        // char values.
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        found.push_back({entry.path(), name});
    }
    // Directory iteration order is unspecified; sorting keeps the test order stable.
    std::sort(found.begin(), found.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
    return found;
}

std::optional<std::vector<std::uint8_t>> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Empty when the file or the key is absent, which the test takes to mean that extraction must
// succeed.
std::optional<int> expectedFatal(const fs::path& json) {
    const auto text = readFile(json);
    if (!text) return std::nullopt;
    const std::string s(text->begin(), text->end());
    const std::string key = "\"expected_fatal\"";
    std::size_t at = s.find(key);
    if (at == std::string::npos) return std::nullopt;
    // A text search, not a JSON parse: for "expected_fatal": 12, it stops at the 1, and stoi reads
    // 12 and ends at the comma.
    at = s.find_first_of("0123456789", s.find(':', at + key.size()));
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(s.substr(at));
}

// Where two files first differ, for a readable failure.
std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return "first difference at byte " + std::to_string(i) + ": got " + std::to_string(got[i]) +
                   ", want " + std::to_string(want[i]) + " (sizes " + std::to_string(got.size()) + " and " +
                   std::to_string(want.size()) + ")";
    // Reached when one file is a prefix of the other, so only the lengths can differ.
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

class VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(VectorTest, ExtractsExactly) {
    const Vector& v = GetParam();
    const fs::path dir = v.archive.parent_path();
    const std::string stem = v.archive.stem().string();
    const std::optional<int> fatal = expectedFatal(dir / (stem + ".json"));

    std::vector<std::vector<std::uint8_t>> files;
    try {
        files = extractFileToBmp(v.archive.string());
    } catch (const Error& e) {
        // Tested before the expected number, so an unbuilt method skips the test whether or not
        // the json names a message.
        if (e.detail().rfind("method not built", 0) == 0) GTEST_SKIP() << e.detail();
        ASSERT_TRUE(fatal.has_value()) << "unexpected message " << e.number() << " (" << e.detail() << ")";
        EXPECT_EQ(e.number(), *fatal) << e.detail();
        return;
    }
    ASSERT_FALSE(fatal.has_value()) << "expected message " << *fatal << ", extracted " << files.size() << " images";

    // Counts up from 0 to the first missing number: files 0, 1 and 3 give 2.
    std::size_t expected = 0;
    while (fs::exists(dir / (stem + "." + std::to_string(expected) + ".bmp"))) ++expected;
    // Must stop the test on a mismatch, since the loop pairs each image with a file of the same
    // index.
    ASSERT_EQ(files.size(), expected);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto want = readFile(dir / (stem + "." + std::to_string(i) + ".bmp"));
        ASSERT_TRUE(want.has_value());
        EXPECT_TRUE(files[i] == *want) << "image " << i << ": " << firstDifference(files[i], *want);
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, VectorTest, ::testing::ValuesIn(findVectors()),
                         [](const ::testing::TestParamInfo<Vector>& info) { return info.param.name; });
// Without this, gtest reports a failure when findVectors returns an empty list, as it does when
// the directory is missing.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorTest);

}  // namespace
}  // namespace tqv
