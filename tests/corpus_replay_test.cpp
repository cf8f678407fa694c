// Damaged archives that once broke a decoder (found by fuzzing) are replayed
// here; in the sanitizer build any memory or undefined-behaviour error they
// still cause aborts the test. Each must end with a status, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tqv/tqv.h"

namespace {

TEST(RegressionCorpus, EveryArchiveEndsWithAStatus) {
    const std::filesystem::path dir = std::filesystem::path(TQV_SOURCE_DIR) / "tests" / "corpus";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tqv::DecodeOptions opt;
        opt.memoryCap = 256u << 20;
        std::vector<std::vector<std::uint8_t>> bmps;
        tqv::Status st = tqv::decodeArchiveToBmp(bytes, &bmps, opt);
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(st.ok() || (st.code >= 3 && st.code <= 9)) << st.code << " " << st.message;
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
