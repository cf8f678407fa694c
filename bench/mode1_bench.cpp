// Mode-1 speed on photo-like images: encode and decode MB/s of an 8-bit and a
// 24-bit image, and, when built with CharLS, the decode MB/s of its JPEG-LS
// decoder on the same pixels.
//
//   mode1_bench [--runs N] [--only gray8|rgb24] [--cpu] [image.pgm|image.ppm]
//
// (binary PNM; default: a synthetic photo). --only runs one of the two images;
// --cpu times by the processor time of the process instead of the clock, which
// a machine shared with other work disturbs less (waiting for the processor no
// longer counts; sharing its caches still does).
//
// Decode times are the best of N runs (default 3); with CharLS the two
// decoders run in turn within each run, and the ratio shown is the median of
// the runs' ratios, so that a load on the machine that changes between runs
// cancels out.
//
// A real photo of 3.4 megapixels comes with Debian's libjxl-testdata:
//   mode1_bench /usr/share/libjxl-testdata/jxl/flower/flower.pnm
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/decode_context.h"
#include "methods/mode1/mode1_codec.h"
#include "payload/method_search.h"

#ifdef TQV_HAVE_CHARLS
#include <charls/charls.h>
#endif

namespace {

struct Picture {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> px;
};

// Multi-octave value noise with shading, a few hard edges and sensor noise.
Picture synthetic(int w, int h, int channels, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const int g = 17;
    std::vector<float> lattice(std::size_t(g) * g * 4 * 3);
    for (auto& v : lattice) v = float(rng() % 1000) / 1000.0f;
    auto noise = [&](double x, double y, int octave, int c) {
        const int gx = int(x), gy = int(y);
        const double fx = x - gx, fy = y - gy;
        auto at = [&](int i, int j) {
            return lattice[((std::size_t(octave) * 3 + c) * g + std::size_t(j % g)) * g + std::size_t(i % g)];
        };
        const double a = at(gx, gy) + (at(gx + 1, gy) - at(gx, gy)) * fx;
        const double b = at(gx, gy + 1) + (at(gx + 1, gy + 1) - at(gx, gy + 1)) * fx;
        return a + (b - a) * fy;
    };
    std::normal_distribution<double> sensor(0.0, 2.0);
    Picture p{w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double vignette = 1.0 - 0.5 * (std::pow(2.0 * x / w - 1, 2) + std::pow(2.0 * y / h - 1, 2));
            const bool object = std::pow(x - 0.6 * w, 2) + std::pow(y - 0.45 * h, 2) < std::pow(0.2 * h, 2);
            for (int c = 0; c < channels; ++c) {
                double v = 0, amp = 1, scale = 4.0 / w;
                for (int o = 0; o < 4; ++o, amp *= 0.5, scale *= 2.0) v += amp * noise(x * scale * 3, y * scale * 3, o, c);
                v = 40 + 140 * v * vignette + (object ? 50 - 20 * c : 0) + sensor(rng);
                p.px[(std::size_t(y) * w + x) * channels + c] = std::uint8_t(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    return p;
}

// Binary PGM (P5) or PPM (P6) with maxval 255.
bool readPnm(const std::string& path, Picture& p) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> p.width >> p.height >> maxval) || maxval != 255 || (magic != "P5" && magic != "P6")) return false;
    in.get();
    p.channels = magic == "P5" ? 1 : 3;
    p.px.resize(std::size_t(p.width) * p.height * p.channels);
    in.read(reinterpret_cast<char*>(p.px.data()), std::streamsize(p.px.size()));
    if (p.channels == 3)
        for (std::size_t i = 0; i < p.px.size(); i += 3) std::swap(p.px[i], p.px[i + 2]);  // RGB -> BGR
    return bool(in);
}

Picture toGray(const Picture& c) {
    Picture g{c.width, c.height, 1, std::vector<std::uint8_t>(std::size_t(c.width) * c.height)};
    for (std::size_t i = 0; i < g.px.size(); ++i)
        g.px[i] = std::uint8_t((29 * c.px[3 * i] + 150 * c.px[3 * i + 1] + 77 * c.px[3 * i + 2] + 128) >> 8);
    return g;
}

int gRuns = 3;
std::string gOnly;
bool gCpuTime = false;

double seconds(const std::function<void()>& run) {
    if (gCpuTime) {
        const std::clock_t c0 = std::clock();
        run();
        return double(std::clock() - c0) / CLOCKS_PER_SEC;
    }
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double bestSeconds(const std::function<void()>& run) {
    double best = 1e30;
    for (int i = 0; i < gRuns; ++i) best = std::min(best, seconds(run));
    return best;
}

#ifdef TQV_HAVE_CHARLS
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}
#endif

// The encoder's green-first plan (blue from green, red from the mean of
// green and blue), every channel in mode 1.
void colourPlan(tqv::DecodeParams& p) {
    tqv::PayloadOptions o = tqv::PayloadOptions::whole(tqv::Method::Mode1, 3);
    tqv::greenFirst(o);
    for (int i = 0; i < 3; ++i) {
        p.plan.entry[i] = o.entry[i];
        p.plan.order[o.entry[i].slot] = std::uint8_t(i);
    }
}

void bench(const char* name, const Picture& pic) {
    const double mb = double(pic.px.size()) / 1e6;
    tqv::DecodeParams params;
    params.channelCount = pic.channels;
    params.channelMode = 1;
    params.fastFlag = true;
    params.hasPlan = true;
    params.modelFlag = true;
    if (pic.channels == 3) colourPlan(params);
    const auto w = std::uint16_t(pic.width), h = std::uint16_t(pic.height);

    std::vector<std::uint8_t> coded;
    bool ok = true;
    const double enc = bestSeconds([&] {
        coded.clear();
        tqv::EncodeContext ctx(coded);
        ctx.params = params;
        try {
            if (pic.channels == 1) tqv::encodeMode1Plane(ctx, pic.px.data(), w, h);
            else tqv::encodeMode1Image(ctx, pic.px.data(), w, h);
        } catch (const tqv::EncodeRefusal&) {
            ok = false;
        }
    });
    if (!ok) {
        std::printf("%s: mode 1 cannot code this image\n", name);
        return;
    }
    std::vector<std::uint8_t> out(pic.px.size());
    auto decode = [&] {
        tqv::DecodeContext ctx;
        ctx.reader.reset(coded.data(), coded.size());
        ctx.params = params;
        if (pic.channels == 1) tqv::decodeMode1Plane(ctx, out.data(), w, h);
        else tqv::decodeMode1Image(ctx, out.data(), w, h);
    };
#ifdef TQV_HAVE_CHARLS
    charls::frame_info frame{std::uint32_t(pic.width), std::uint32_t(pic.height), 8, pic.channels};
    const auto jls = charls::jpegls_encoder::encode(
        pic.px, frame, pic.channels == 1 ? charls::interleave_mode::none : charls::interleave_mode::sample);
    std::vector<std::uint8_t> back;
    double dec = 1e30, cdec = 1e30;
    std::vector<double> ratios;
    for (int i = 0; i < gRuns; ++i) {
        const double a = seconds(decode);
        const double b = seconds([&] { charls::jpegls_decoder::decode(jls, back); });
        dec = std::min(dec, a);
        cdec = std::min(cdec, b);
        ratios.push_back(b / a);
    }
#else
    const double dec = bestSeconds(decode);
#endif
    std::printf("%-6s %dx%d  mode 1: %9zu bytes (%.3f bpp)  encode %6.2f MB/s  decode %6.2f MB/s%s\n", name,
                pic.width, pic.height, coded.size(), 8.0 * double(coded.size()) / (double(pic.width) * pic.height),
                mb / enc, mb / dec, out == pic.px ? "" : "  MISMATCH");
#ifdef TQV_HAVE_CHARLS
    std::printf("%-6s %dx%d  CharLS: %9zu bytes (%.3f bpp)                     decode %6.2f MB/s%s  (decode speed, mode 1 / CharLS: %.2f)\n",
                name, pic.width, pic.height, jls.size(), 8.0 * double(jls.size()) / (double(pic.width) * pic.height),
                mb / cdec, back == pic.px ? "" : "  MISMATCH", median(ratios));
#else
    std::printf("%-6s (built without CharLS: install libcharls-dev for the JPEG-LS comparison)\n", name);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Picture colour;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) gRuns = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) gOnly = argv[++i];
        else if (a == "--cpu") gCpuTime = true;
        else path = argv[i];
    }
    if (path) {
        if (!readPnm(path, colour)) {
            std::fprintf(stderr, "cannot read %s (binary PGM/PPM, maxval 255)\n", path);
            return 1;
        }
    } else {
        colour = synthetic(1280, 960, 3, 12345);
    }
    if (colour.channels == 1) {
        bench("gray8", colour);
        return 0;
    }
    if (gOnly != "rgb24") bench("gray8", toGray(colour));
    if (gOnly != "gray8") bench("rgb24", colour);
    return 0;
}
