// Damage sweep: every archive given is decoded cut at every length, and with
// a fixed number of seeded single-bit flips and byte overwrites. Meant to run
// in a sanitizer build: any memory error aborts the run; a case that takes
// longer than the time limit is reported as a hang and ends the run. Every
// BMP file decoded is written to the null device, so that a run under
// valgrind sees each of its bytes leave the process: a byte that no decoder
// or conversion wrote is reported there.
//
//   sweep [--flips N] [--overwrites N] [--seconds S] [--max-truncations N] ARCHIVE...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tqv/tqv.h"

namespace {

std::atomic<long> caseStartMs{0};
std::atomic<bool> running{true};
std::string currentCase;

long nowMs() {
    using namespace std::chrono;
    return long(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool readFile(const char* path, std::vector<std::uint8_t>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

struct Counts {
    long cases = 0, decoded = 0, refused = 0;
};

std::FILE* gSink = nullptr;

void decodeOne(const std::vector<std::uint8_t>& bytes, Counts& c) {
    tqv::DecodeOptions opt;
    opt.memoryCap = 256u << 20;
    opt.threads = 1;
    std::vector<std::vector<std::uint8_t>> bmps;
    caseStartMs = nowMs();
    tqv::Status st = tqv::decodeArchiveToBmp(bytes, &bmps, opt);
    caseStartMs = 0;
    ++c.cases;
    if (st) ++c.decoded;
    else ++c.refused;
    if (gSink) {
        for (const auto& bmp : bmps) std::fwrite(bmp.data(), 1, bmp.size(), gSink);
        std::fflush(gSink);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long flips = 200, overwrites = 200, maxTrunc = 4096;
    double seconds = 10;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--flips" && i + 1 < argc) flips = std::atol(argv[++i]);
        else if (a == "--overwrites" && i + 1 < argc) overwrites = std::atol(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--max-truncations" && i + 1 < argc) maxTrunc = std::atol(argv[++i]);
        else files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: sweep [--flips N] [--overwrites N] [--seconds S] ARCHIVE...\n");
        return 2;
    }
    gSink = std::fopen("/dev/null", "wb");
    std::thread watchdog([&] {
        while (running) {
            long start = caseStartMs;
            if (start && nowMs() - start > long(seconds * 1000)) {
                std::fprintf(stderr, "HANG: %s took longer than %.1f s\n", currentCase.c_str(), seconds);
                std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    Counts whole, trunc, flip, over;
    for (const char* path : files) {
        std::vector<std::uint8_t> orig;
        if (!readFile(path, orig)) {
            std::fprintf(stderr, "%s: cannot read\n", path);
            continue;
        }
        currentCase = std::string(path) + " whole";
        decodeOne(orig, whole);
        // Every truncation length (spread evenly when the file is large).
        const std::size_t n = orig.size();
        const std::size_t step = n > std::size_t(maxTrunc) ? n / std::size_t(maxTrunc) + 1 : 1;
        for (std::size_t len = 0; len < n; len += step) {
            currentCase = std::string(path) + " cut at " + std::to_string(len);
            std::vector<std::uint8_t> cut(orig.begin(), orig.begin() + long(len));
            decodeOne(cut, trunc);
        }
        if (n == 0) continue;
        std::mt19937_64 rng(0x7175 ^ n);
        for (long k = 0; k < flips; ++k) {
            std::vector<std::uint8_t> d = orig;
            std::size_t at = std::size_t(rng() % n);
            int bit = int(rng() % 8);
            d[at] ^= std::uint8_t(1u << bit);
            currentCase = std::string(path) + " bit " + std::to_string(bit) + " of byte " + std::to_string(at);
            decodeOne(d, flip);
        }
        for (long k = 0; k < overwrites; ++k) {
            std::vector<std::uint8_t> d = orig;
            std::size_t at = std::size_t(rng() % n);
            d[at] = std::uint8_t(rng());
            currentCase = std::string(path) + " byte " + std::to_string(at) + " overwritten";
            decodeOne(d, over);
        }
    }
    running = false;
    watchdog.join();
    if (gSink) std::fclose(gSink);
    std::printf("sweep: %zu archives\n", files.size());
    std::printf("  whole:       %ld cases, %ld decoded, %ld refused\n", whole.cases, whole.decoded, whole.refused);
    std::printf("  truncations: %ld cases, %ld decoded, %ld refused\n", trunc.cases, trunc.decoded, trunc.refused);
    std::printf("  bit flips:   %ld cases, %ld decoded, %ld refused\n", flip.cases, flip.decoded, flip.refused);
    std::printf("  overwrites:  %ld cases, %ld decoded, %ld refused\n", over.cases, over.decoded, over.refused);
    std::printf("  no crash, no hang\n");
    return 0;
}
