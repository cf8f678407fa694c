// Throughput of the context-model method on three synthetic images of at
// least a megapixel: a photo-like 24-bit gradient with noise (byte-plane
// mode), a 256-colour graphic and a two-colour scan. Prints MB/s of pixel
// data (the packed pixel area) for encoding and decoding.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/contextmodel_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A scanned page: black text-like strokes on white with sparse specks.
tqv::cmtest::Picture scan(int w, int h) {
    std::mt19937 rng(5);
    tqv::cmtest::Picture p{w, h, 1, std::vector<std::uint32_t>(std::size_t(w) * h, 1)};
    for (int line = 40; line + 30 < h; line += 48)
        for (int x = 60; x + 20 < w - 60; x += 14 + int(rng() % 10)) {
            const int gh = 12 + int(rng() % 18), gw = 3 + int(rng() % 9);
            for (int y = line; y < line + gh; ++y)
                for (int k = 0; k < gw; ++k)
                    if ((rng() % 5) != 0 && (k < 3 || y < line + 3 || rng() % 3 == 0)) p.at(x + k, y) = 0;
        }
    for (int i = 0; i < w * h / 500; ++i) p.at(int(rng() % std::uint32_t(w)), int(rng() % std::uint32_t(h))) = 0;
    return p;
}

void run(const char* name, const tqv::cmtest::Picture& p, int repeats) {
    const auto px = p.packed();
    std::vector<std::uint8_t> stream;
    double enc = 1e9, dec = 1e9;
    for (int r = 0; r < repeats; ++r) {
        stream.clear();
        tqv::EncodeContext ectx(stream);
        const auto t0 = Clock::now();
        try {
            tqv::encodeContextModel(ectx, px.data(), std::uint16_t(p.width), std::uint16_t(p.height), p.depth);
        } catch (const tqv::EncodeRefusal& r) {
            std::printf("%s: encoder refused: %s\n", name, r.reason().c_str());
            return;
        }
        const auto t1 = Clock::now();
        std::vector<std::uint8_t> out(px.size());
        tqv::DecodeContext dctx;
        dctx.reader.reset(stream.data(), stream.size());
        tqv::decodeContextModel(dctx, out.data(), std::uint16_t(p.width), std::uint16_t(p.height), p.depth);
        const auto t2 = Clock::now();
        if (out != px || !dctx.reader.consumedExactly()) {
            std::printf("%s: round trip FAILED\n", name);
            return;
        }
        enc = std::min(enc, seconds(t0, t1));
        dec = std::min(dec, seconds(t1, t2));
    }
    const double mb = double(px.size()) / 1e6;
    std::printf("%-28s %5dx%-5d depth %2d  %8.2f MB pixels -> %9zu bytes  encode %7.2f MB/s  decode %7.2f MB/s"
                "  (decode %6.2f Mpixel/s)\n",
                name, p.width, p.height, p.depth, mb, stream.size(), mb / enc, mb / dec,
                double(p.width) * p.height / 1e6 / dec);
}

// An 8-bit binary PPM (P6) as a 24-bit picture, or an empty one.
tqv::cmtest::Picture readPpm(const char* path) {
    tqv::cmtest::Picture p;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return p;
    int w = 0, h = 0, maxval = 0;
    if (std::fscanf(f, "P6 %d %d %d", &w, &h, &maxval) == 3 && maxval == 255 && std::fgetc(f) != EOF && w > 0 &&
        h > 0 && w <= 65535 && h <= 65535) {
        std::vector<std::uint8_t> rgb(std::size_t(w) * std::size_t(h) * 3);
        if (std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size()) {
            p = {w, h, 24, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
            for (std::size_t i = 0; i < p.values.size(); ++i)
                p.values[i] = rgb[3 * i] | std::uint32_t(rgb[3 * i + 1]) << 8 | std::uint32_t(rgb[3 * i + 2]) << 16;
        }
    }
    std::fclose(f);
    return p;
}

}  // namespace

// Arguments: the repeats (default 3), then optionally PPM files to measure
// instead of the synthetic images.
int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (argc > 2) {
        for (int i = 2; i < argc; ++i) {
            const auto p = readPpm(argv[i]);
            if (p.values.empty()) std::printf("%s: not an 8-bit binary PPM\n", argv[i]);
            else run(argv[i], p, repeats);
        }
        return 0;
    }
    run("photo-like 24-bit", tqv::cmtest::photo(1024, 1024, 24, 1), repeats);
    run("256-colour graphic", tqv::cmtest::graphic(1024, 1024, 8, 256, 2, 2), repeats);
    run("two-colour scan", scan(2048, 1024), repeats);
    return 0;
}
