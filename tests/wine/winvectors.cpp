// The reference vectors decoded by the Windows build of the core, run under
// Wine: every NAME.tqv below the folder given is extracted the way the E
// command extracts it and compared with NAME.<i>.bmp byte for byte; bad
// archives must end with the message number their NAME.json names. Archives
// whose method is not built yet are counted as skipped.
//   winvectors FOLDER
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "output/extract.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::uint8_t>> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<int> expectedFatal(const fs::path& json) {
    const auto text = readFile(json);
    if (!text) return std::nullopt;
    const std::string s(text->begin(), text->end());
    std::smatch m;
    if (std::regex_search(s, m, std::regex("\"expected_fatal\"\\s*:\\s*(\\d+)"))) return std::stoi(m[1]);
    return std::nullopt;
}

// Empty when the vector passes, "skip: ..." when its method is not built,
// otherwise what went wrong.
std::string check(const fs::path& archive) {
    const fs::path dir = archive.parent_path();
    const std::string stem = archive.stem().string();
    const std::optional<int> fatal = expectedFatal(dir / (stem + ".json"));
    std::vector<std::vector<std::uint8_t>> files;
    try {
        files = tqv::extractFileToBmp(archive.string());
    } catch (const tqv::Error& e) {
        if (e.detail().rfind("method not built", 0) == 0) return "skip: " + e.detail();
        if (!fatal) return "unexpected message " + std::to_string(e.number()) + " (" + e.detail() + ")";
        if (e.number() != *fatal)
            return "message " + std::to_string(e.number()) + ", expected " + std::to_string(*fatal);
        return {};
    }
    if (fatal) return "expected message " + std::to_string(*fatal);
    std::size_t expected = 0;
    while (fs::exists(dir / (stem + "." + std::to_string(expected) + ".bmp"))) ++expected;
    if (files.size() != expected)
        return std::to_string(files.size()) + " images, expected " + std::to_string(expected);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto want = readFile(dir / (stem + "." + std::to_string(i) + ".bmp"));
        if (!want || files[i] != *want) return "image " + std::to_string(i) + " differs";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: winvectors FOLDER\n");
        return 2;
    }
    std::vector<fs::path> archives;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(argv[1], ec))
        if (entry.is_regular_file() && entry.path().extension() == ".tqv") archives.push_back(entry.path());
    std::sort(archives.begin(), archives.end());
    int passed = 0, failed = 0, skipped = 0;
    for (const auto& archive : archives) {
        const std::string result = check(archive);
        const std::string name = archive.parent_path().filename().string() + "/" + archive.filename().string();
        if (result.empty()) {
            ++passed;
        } else if (result.rfind("skip: ", 0) == 0) {
            ++skipped;
            std::printf("skipped %s: %s\n", name.c_str(), result.c_str() + 6);
        } else {
            ++failed;
            std::printf("FAILED %s: %s\n", name.c_str(), result.c_str());
        }
    }
    std::printf("vectors: %d byte-exact or refused as expected, %d failed, %d skipped, of %zu\n", passed, failed,
                skipped, archives.size());
    return failed == 0 && !archives.empty() ? 0 : 1;
}
