// Throughput and compression of the match method against PNG decoding
// (libpng, level 9, two-colour images as 1-bit PNG) and, where libwebp is
// installed, WebP lossless decoding (preset level 6, exact; not for
// two-colour images) on the same pixels, the runs of all interleaved so that
// a busy machine slows them alike. For every
// image the match method codes it the ways `tqv pack --method match` tries:
// the whole pixel area as it is ("plain"), through median-edge residuals
// ("median") and, for colour images, with green first and blue, red
// predicted from it; then per-channel payloads (fast mode-1 contexts on
// median residuals, mode 2 on Mode2Filter codes). Prints sizes, encode MB/s
// and decode MB/s (median of the runs) with the decode speed as a fraction
// of PNG's and WebP's.
//
//   match_bench [--repeats=N] [--only=CONFIG] [FILE.png|FILE.pnm|FILE.pbm ...]
//
// Images: the files given, else the benchmark corpus where it is installed
// (scripts/bench.sh), else synthetic ones. `--repeats=N` (default 5) sets the
// number of timed decodes; `--only=CONFIG` keeps the configurations whose
// name starts with CONFIG (for profiling one decode path). Build with
// -DTQV_BUILD_BENCH=ON, in a Release build.
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/image_buffer.h"
#include "payload/payload.h"
#include "bench/bench_images.h"
#if defined(TQV_HAVE_WEBP)
#include "bench/bench_webp.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using bench::Bytes;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using Picture = bench::Pixels;
using bench::median;

bool loadPicture(const std::string& path, Picture& p) {
    Bytes file;
    if (!bench::readFile(path, file)) return false;
    p.name = std::filesystem::path(path).stem().string();
    return bench::decodeImageFile(file, p);
}

Picture synthetic(const char* name, int w, int h, int channels, int kind) {
    Picture p;
    p.name = name;
    p.width = w;
    p.height = h;
    p.channels = channels;
    p.px.resize(std::size_t(w) * h * channels);
    std::mt19937 rng{unsigned(kind)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                int v;
                if (kind == 0) {  // photo-like: smooth shading with grain
                    v = 128 + int(60 * std::sin(x * 0.01 + c) * std::cos(y * 0.013)) + int(rng() % 9) - 4;
                } else {  // graphic: flat areas, stripes and repeated tiles
                    const int tile = ((x / 64) + (y / 48)) % 3;
                    v = tile == 0 ? 230 : tile == 1 ? ((x ^ y) & 8 ? 40 : 200) : ((x * 7 + y * 3) % 32) * 8;
                    v += 20 * c;
                }
                p.px[(std::size_t(y) * w + x) * channels + c] = std::uint8_t(std::clamp(v, 0, 255));
            }
    return p;
}

// ---- PNG ----------------------------------------------------------------------

Bytes pngEncode(const Picture& p) {
    Bytes out;
    if (!bench::pngEncode(p, out)) out.clear();
    return out;
}

using bench::pngDecode;

// ---- The match method ---------------------------------------------------------

int bppOf(const Picture& p) { return p.bilevel ? 1 : 8 * p.channels; }
std::uint8_t formatOf(const Picture& p) {
    return std::uint8_t(bppOf(p) | (p.channels == 1 ? tqv::kFormatGray : 0));
}

tqv::ImageBuffer toBuffer(const Picture& p) {
    tqv::ImageBuffer b = tqv::createImage(std::uint16_t(p.width), std::uint16_t(p.height), bppOf(p), false, true);
    b.format = formatOf(p);
    std::fill(b.pixels.begin(), b.pixels.end(), 0);
    for (int y = 0; y < p.height; ++y) {
        std::uint8_t* d = b.pixels.data() + std::size_t(y) * b.stride;
        const std::uint8_t* s = p.px.data() + std::size_t(y) * p.width * p.channels;
        for (int x = 0; x < p.width; ++x) {
            if (p.bilevel) {
                if (s[x]) d[x / 8] |= std::uint8_t(0x80 >> (x % 8));
            } else if (p.channels == 1) {
                d[x] = s[x];
            } else {  // the archive keeps blue, green, red
                d[3 * x] = s[3 * x + 2];
                d[3 * x + 1] = s[3 * x + 1];
                d[3 * x + 2] = s[3 * x];
            }
        }
    }
    return b;
}

struct Config {
    std::string name;
    tqv::PayloadOptions options;
};

using bench::greenFirst;

std::vector<Config> configsFor(const Picture& p) {
    const int ch = p.channels;
    std::vector<Config> list;
    list.push_back({"plain", tqv::PayloadOptions::whole(tqv::Method::Match, ch)});
    if (p.bilevel) return list;

    tqv::PayloadOptions med = bench::withPlan(tqv::PayloadOptions::whole(tqv::Method::Match, ch), ch, 1, false);
    list.push_back({"median", med});
    if (ch == 3) {
        greenFirst(med);
        list.push_back({"median, green first", med});
    }

    tqv::PayloadOptions planes = med;
    planes.perChannel = true;
    planes.remapLevel = 0;
    for (auto& e : planes.entry) e.fast = true;
    list.push_back({"planes, fast median", planes});
    for (auto& e : planes.entry) e.mode = 2;
    list.push_back({"planes, Mode2Filter codes", planes});
    return list;
}

struct Coded {
    Config config;
    tqv::EncodedPayload payload;
    double encodeSeconds = 0;
    std::vector<double> decodeSeconds;
};

bool decodeMatch(const Picture& p, const tqv::EncodedPayload& payload, tqv::ImageBuffer& back) {
    tqv::ImageHeader header;
    header.width = std::uint16_t(p.width);
    header.height = std::uint16_t(p.height);
    header.format = formatOf(p);
    header.flags = payload.flags;
    header.payloadSize = std::uint32_t(payload.bytes.size());
    back = tqv::createImage(header.width, header.height, bppOf(p), false, true);
    back.format = header.format;
    try {
        tqv::decodePayload(payload.bytes.data(), payload.bytes.size(), header, back);
    } catch (const tqv::Error&) {
        return false;
    }
    return true;
}

void run(const Picture& p, int repeats, const std::string& only) {
    const double mb = double(p.px.size()) / 1e6;
    const tqv::ImageBuffer image = toBuffer(p);
    const Bytes png = pngEncode(p);
    Bytes webp;
#if defined(TQV_HAVE_WEBP)
    if (!p.bilevel && !bench::webpEncode(p, 6, webp)) webp.clear();
#endif
    std::printf("%-12s %5dx%-5d %s  raw %9zu  PNG %9zu\n", p.name.c_str(), p.width, p.height,
                p.bilevel ? "1 bit" : p.channels == 3 ? "RGB  " : "gray ", p.px.size(), png.size());

    std::vector<Coded> coded;
    for (const Config& c : configsFor(p)) {
        if (!only.empty() && c.name.compare(0, only.size(), only) != 0) continue;
        Coded k{c, {}, 0, {}};
        const auto t0 = Clock::now();
        try {
            k.payload = tqv::encodePayload(image, c.options);
        } catch (const tqv::EncodeRefusal& r) {
            std::printf("  %-26s refused: %s\n", c.name.c_str(), r.reason().c_str());
            continue;
        }
        k.encodeSeconds = seconds(t0, Clock::now());
        tqv::ImageBuffer back;
        if (!decodeMatch(p, k.payload, back) || back.pixels != image.pixels) {
            std::printf("  %-26s round trip FAILED\n", c.name.c_str());
            continue;
        }
        coded.push_back(std::move(k));
    }

    // The timed decodes: the peers and every configuration in turn, `repeats` times.
    std::vector<double> pngSeconds, webpSeconds;
    Bytes pngOut, webpOut;
    tqv::ImageBuffer back;
    for (int r = 0; r < repeats; ++r) {
        if (only.empty()) {
            const auto t0 = Clock::now();
            if (!pngDecode(p, png, pngOut)) std::printf("  PNG decode FAILED\n");
            pngSeconds.push_back(seconds(t0, Clock::now()));
        }
#if defined(TQV_HAVE_WEBP)
        if (only.empty() && !webp.empty()) {
            const auto t0 = Clock::now();
            if (!bench::webpDecode(p, webp, webpOut) || webpOut != p.px) std::printf("  WebP decode FAILED\n");
            webpSeconds.push_back(seconds(t0, Clock::now()));
        }
#endif
        for (Coded& k : coded) {
            const auto t0 = Clock::now();
            decodeMatch(p, k.payload, back);
            k.decodeSeconds.push_back(seconds(t0, Clock::now()));
        }
    }
    const double pngDec = pngSeconds.empty() ? 0 : median(pngSeconds);
    const double webpDec = webpSeconds.empty() ? 0 : median(webpSeconds);
    if (pngDec > 0) std::printf("  %-26s %9zu bytes                           decode %7.1f MB/s\n", "PNG (libpng)",
                                png.size(), mb / pngDec);
    if (webpDec > 0) std::printf("  %-26s %9zu bytes  %5.3f of PNG                decode %7.1f MB/s\n",
                                 "WebP lossless (libwebp)", webp.size(), double(webp.size()) / double(png.size()),
                                 mb / webpDec);
    for (const Coded& k : coded) {
        const double dec = median(k.decodeSeconds);
        std::printf("  %-26s %9zu bytes  %5.3f of PNG  encode %6.2f MB/s  decode %7.1f MB/s", k.config.name.c_str(),
                    k.payload.bytes.size(), png.empty() ? 0.0 : double(k.payload.bytes.size()) / double(png.size()),
                    mb / k.encodeSeconds, mb / dec);
        if (pngDec > 0) std::printf("  %4.2f x PNG", pngDec / dec);
        if (webpDec > 0) std::printf("  %4.2f x WebP", webpDec / dec);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 5;
    std::string only;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--repeats=", 10) == 0) repeats = std::max(1, std::atoi(argv[i] + 10));
        else if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
        else files.push_back(argv[i]);
    }
    if (files.empty()) {
        for (const char* f : {"/usr/share/libjxl-testdata/jxl/flower/flower.pnm",
                              "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                              "/usr/lib/python3/dist-packages/skimage/data/camera.png",
                              "/usr/share/libjxl-testdata/external/wide-gamut-tests/P3-sRGB-color-bars.png",
                              "/usr/lib/python3/dist-packages/skimage/data/logo.png",
                              "/usr/share/jbigkit-testdata/test-t82.pbm"})
            if (std::filesystem::exists(f)) files.push_back(f);
    }
    std::vector<Picture> pictures;
    for (const auto& f : files) {
        Picture p;
        if (loadPicture(f, p)) pictures.push_back(std::move(p));
        else std::printf("%s: not a readable image\n", f.c_str());
    }
    if (pictures.empty()) {
        pictures.push_back(synthetic("photo-like", 1024, 768, 3, 0));
        pictures.push_back(synthetic("graphic", 1024, 768, 3, 1));
        pictures.push_back(synthetic("gray photo", 1024, 768, 1, 0));
    }
    for (const auto& p : pictures) run(p, repeats, only);
    return 0;
}
