// Throughput of the channel reconstruction and the entropy core on a
// 2048 x 1536 image: the channel rebuild of a 24-bit plan (remap, inverse
// median prediction, transforms of slots 1 and 2), the Mode2Filter on one
// plane, and the range decoder alone (binary decisions and frequency-table
// symbols). Prints MB/s of decoded bytes, best of a few runs.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "codec/decode_context.h"
#include "rebuild/channel_assembly.h"
#include "rebuild/mode2_filter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 2048, kH = 1536;
constexpr int kRuns = 5;

template <class F>
double best(F&& f) {
    double t = 1e9;
    for (int r = 0; r < kRuns; ++r) {
        const auto a = Clock::now();
        f();
        const auto b = Clock::now();
        t = std::min(t, std::chrono::duration<double>(b - a).count());
    }
    return t;
}

void report(const char* what, std::size_t bytes, double s) {
    std::printf("%-44s %8.1f MB/s\n", what, double(bytes) / s / 1e6);
}

}  // namespace

int main() {
    using namespace tqv;
    const std::size_t n = std::size_t(kW) * kH;
    std::mt19937 rng(1);
    std::vector<std::uint8_t> image(n * 3);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                image[(std::size_t(y) * kW + x) * 3 + c] = std::uint8_t(x / 7 + y / 5 + 30 * c + rng() % 9);

    std::vector<std::uint8_t> codes(n * 3), work(n * 3), plane(n);
    auto rebuild = [&](const DecodeParams& p, const char* what) {
        forwardChannels(p, image.data(), codes.data(), kW, kH);
        const double s = best([&] {
            work = codes;
            DecodeParams q = p;
            rebuildChannels(q, work.data(), kW, kH, plane);
        });
        if (work != image) std::printf("rebuild does not give the image back\n");
        report(what, n * 3, s);
    };
    DecodeParams p;
    p.channelCount = 3;
    p.remapLevel = 1;
    p.plan.entry[0] = {0, 1, false, false, 0, 0, 0, 0};
    p.plan.entry[1] = {1, 1, false, true, 3, 0, 0, 0};
    p.plan.entry[2] = {2, 0, false, true, 9, 64, 64, 0};
    rebuild(p, "channel rebuild, 24 bpp (MED, remap, transforms)");
    // The plan the encoder keeps for most photographs: green first, blue and
    // red predicted from it, every channel through the median prediction at
    // level 0 (the vector rows where the build has them).
    DecodeParams g;
    g.channelCount = 3;
    g.plan.order[0] = 1, g.plan.order[1] = 0, g.plan.order[2] = 2;
    g.plan.entry[1] = {0, 1, false, false, 0, 0, 0, 0};
    g.plan.entry[0] = {1, 1, false, true, 0, 0, 0, 0};
    g.plan.entry[2] = {2, 1, false, true, 0, 64, 64, 0};
    rebuild(g, "channel rebuild, 24 bpp (green first, level 0)");

    std::vector<std::uint8_t> samples(n), filterCodes(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = image[i * 3];
    forwardMode2Filter(samples.data(), filterCodes.data(), kW, kH, 0);
    const double filter = best([&] {
        plane = filterCodes;
        mode2Filter(plane.data(), kW, kH, 0);
    });
    if (plane != samples) std::printf("Mode2Filter does not give the plane back\n");
    report("Mode2Filter, one 8-bit plane", n, filter);

    // The range coder alone: one decision and one 16-symbol table per byte.
    std::vector<std::uint8_t> stream;
    {
        EncodeContext enc(stream);
        enc.openSection();
        for (std::size_t i = 0; i < n; ++i) {
            enc.range.encodeBit(3000, 1000, samples[i] & 1);
            enc.range.encode(samples[i] >> 4, 1, 16);
        }
        enc.closeSection();
        enc.writer.finish();
    }
    std::size_t errors = 0;
    const double coder = best([&] {
        DecodeContext dec;
        dec.reader.reset(stream.data(), stream.size());
        dec.openSection();
        for (std::size_t i = 0; i < n; ++i) {
            const int b = dec.range.decodeBit(3000, 1000);
            const std::uint32_t t = dec.range.decodeTarget(16);
            dec.range.decodeUpdate(t, 1, 16);
            errors += std::size_t(b != (samples[i] & 1)) + std::size_t(t != std::uint32_t(samples[i] >> 4));
        }
        dec.closeSection();
    });
    if (errors) std::printf("range coder: %zu wrong symbols\n", errors);
    report("range decoder, decision + 16-symbol table", n, coder);
    return 0;
}
