// Failed allocations inside the library's calls, on the calling thread and on
// its worker threads, come back as "Out of memory!" instead of ending the
// program. This binary replaces the global allocator: while `gLimit` is set,
// every larger request fails as a full heap would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tests/api/noisy_pictures.h"
#include "tqv/tqv.h"

namespace {
std::atomic<std::size_t> gLimit{0};  // 0: no limit
}

// Every plain form of new and delete is replaced together, so that memory
// always goes back the way it came (the aligned forms keep the library's).
namespace {
void* allocate(std::size_t n) {
    const std::size_t limit = gLimit.load();
    if (limit != 0 && n > limit) return nullptr;
    return std::malloc(n ? n : 1);
}
void* allocateOrThrow(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// GCC cannot see that new and delete are replaced together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct Limit {
    explicit Limit(std::size_t bytes) { gLimit = bytes; }
    ~Limit() { gLimit = 0; }
};

TEST(ApiOutOfMemory, FailedAllocationsBecomeMessageSeven) {
    const std::vector<tqv::Picture> pictures = tqv::fixtures::noisyGradients(3, 40, 40);
    // Every method's tables are larger than the limit; the pictures and the
    // archives are not.
    constexpr std::size_t kLimit = 16 * 1024;
    for (const tqv::PackMethod method : {tqv::PackMethod::Auto, tqv::PackMethod::Match, tqv::PackMethod::Mode1}) {
        std::vector<std::uint8_t> archive;
        tqv::EncodeOptions opt;
        opt.method = method;
        ASSERT_TRUE(tqv::encodeArchive(pictures, opt, &archive).ok());
        for (const unsigned threads : {1u, 3u}) {
            opt.threads = threads;
            tqv::DecodeOptions d;
            d.threads = threads;
            std::vector<std::uint8_t> out;
            std::vector<tqv::Picture> back;
            std::vector<std::vector<std::uint8_t>> bmps;
            tqv::Status encoded, decoded, converted;
            {
                const Limit limit(kLimit);
                encoded = tqv::encodeArchive(pictures, opt, &out);
                decoded = tqv::decodeArchive(archive, &back, d);
                converted = tqv::decodeArchiveToBmp(archive, &bmps, d);
            }
            const std::string where = "method " + std::to_string(int(method)) + ", " + std::to_string(threads) + " threads";
            EXPECT_EQ(encoded.code, 7) << where << ": " << encoded.message;
            EXPECT_EQ(decoded.code, 7) << where << ": " << decoded.message;
            EXPECT_EQ(converted.code, 7) << where << ": " << converted.message;
            EXPECT_TRUE(out.empty() && back.empty() && bmps.empty()) << where;
            // Nothing is left broken: the same calls succeed afterwards.
            ASSERT_TRUE(tqv::decodeArchive(archive, &back, d).ok()) << where;
            EXPECT_EQ(back[2].pixels, pictures[2].pixels) << where;
        }
    }
}

}  // namespace
