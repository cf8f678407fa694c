// Throughput and compression of the match method, against PNG (libpng at its
// default level) on the same images, in one run. For every image: the whole
// pixel area as one match stream, and per-channel payloads whose planes are
// median-edge residuals (mode 1, fast contexts; colour images with green
// first and blue, red predicted from it) or Mode2Filter codes (mode 2, zero
// runs). Prints sizes and MB/s of pixel data for encoding and decoding.
//
// Images: PNG files given on the command line, else the benchmark corpus
// where it is installed (the data folder of python3-skimage; its package can
// also be unpacked by hand: `apt-get download python3-skimage && dpkg-deb -x
// python3-skimage_*.deb DIR`, then pass DIR/usr/lib/python3/dist-packages/
// skimage/data/*.png), else synthetic ones. `--repeats=N` takes the best of
// N runs (default 3). Build with -DTQV_BUILD_BENCH=ON, in a Release build.
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/image_buffer.h"
#include "archive/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Picture {
    std::string name;
    int width = 0, height = 0, channels = 1;  // 1 gray, 3 blue-green-red
    std::vector<std::uint8_t> px;
};

bool loadPng(const std::string& path, Picture& p) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    const bool colour = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
    img.format = colour ? PNG_FORMAT_BGR : PNG_FORMAT_GRAY;
    p.px.assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, p.px.data(), 0, nullptr)) return false;
    p.name = std::filesystem::path(path).stem().string();
    p.width = int(img.width);
    p.height = int(img.height);
    p.channels = colour ? 3 : 1;
    return true;
}

std::size_t pngSize(const Picture& p) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(p.width);
    img.height = png_uint_32(p.height);
    img.format = p.channels == 3 ? PNG_FORMAT_BGR : PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(img, size, 0, p.px.data(), 0, nullptr)) return 0;
    return std::size_t(size);
}

Picture synthetic(const char* name, int w, int h, int channels, int kind) {
    Picture p{name, w, h, channels, std::vector<std::uint8_t>(std::size_t(w) * h * channels)};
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

struct Config {
    const char* name;
    tqv::PayloadOptions options;
};

std::vector<Config> configsFor(int channels) {
    std::vector<Config> list;
    tqv::PayloadOptions whole;
    whole.model = false;
    list.push_back({"whole area", whole});

    tqv::PayloadOptions med;
    med.model = false;
    med.plan = true;
    med.perChannel = true;
    med.remapLevel = 0;
    for (int i = 0; i < 4; ++i) {
        med.entry[i].slot = std::uint8_t(i);
        med.entry[i].mode = 1;
        med.entry[i].fast = true;
    }
    if (channels == 3) {
        // Green first; blue from green; red from the mean of green and blue.
        med.entry[1].slot = 0;
        med.entry[0].slot = 1;
        med.entry[0].transform = true;
        med.entry[2].slot = 2;
        med.entry[2].transform = true;
        med.entry[2].c1 = 64;
        med.entry[2].c2 = 64;
    }
    list.push_back({"planes, median residuals", med});

    tqv::PayloadOptions m2 = med;
    for (auto& e : m2.entry) e.mode = 2;
    list.push_back({"planes, Mode2Filter codes", m2});
    return list;
}

void run(const Picture& p, int repeats) {
    const double mb = double(p.px.size()) / 1e6;
    const std::size_t png = pngSize(p);
    std::printf("%-12s %5dx%-5d %d ch  raw %9zu  PNG %9zu\n", p.name.c_str(), p.width, p.height, p.channels,
                p.px.size(), png);
    const int bpp = 8 * p.channels;
    const std::uint8_t format = std::uint8_t(p.channels == 1 ? bpp | tqv::kFormatGray : bpp);
    tqv::ImageBuffer image = tqv::createImage(std::uint16_t(p.width), std::uint16_t(p.height), bpp, false, true);
    image.format = format;
    image.pixels = p.px;
    for (const Config& c : configsFor(p.channels)) {
        double enc = 1e9, dec = 1e9;
        tqv::EncodedPayload out;
        bool ok = true;
        for (int r = 0; r < repeats && ok; ++r) {
            out = {};
            std::string why;
            const auto t0 = Clock::now();
            if (!tqv::encodePayload(image, c.options, out, &why)) {
                std::printf("  %-28s refused: %s\n", c.name, why.c_str());
                ok = false;
                break;
            }
            const auto t1 = Clock::now();
            tqv::ImageHeader header;
            header.width = std::uint16_t(p.width);
            header.height = std::uint16_t(p.height);
            header.format = format;
            header.flags = out.flags;
            header.payloadSize = std::uint32_t(out.bytes.size());
            tqv::ImageBuffer back =
                tqv::createImage(header.width, header.height, bpp, false, true);
            back.format = format;
            const auto t2 = Clock::now();
            const bool exact = tqv::decodePayload(out.bytes.data(), out.bytes.size(), header, back);
            const auto t3 = Clock::now();
            if (!exact || back.pixels != p.px) {
                std::printf("  %-28s round trip FAILED\n", c.name);
                ok = false;
                break;
            }
            enc = std::min(enc, seconds(t0, t1));
            dec = std::min(dec, seconds(t2, t3));
        }
        if (!ok) continue;
        std::printf("  %-28s %9zu bytes  %5.3f of PNG  %6.3f bpp  encode %7.2f MB/s  decode %7.2f MB/s\n", c.name,
                    out.bytes.size(), png ? double(out.bytes.size()) / double(png) : 0.0,
                    8.0 * double(out.bytes.size()) / (double(p.width) * p.height), mb / enc, mb / dec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 3;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--repeats=", 10) == 0) repeats = std::max(1, std::atoi(argv[i] + 10));
        else files.push_back(argv[i]);
    }
    if (files.empty()) {
        const std::string corpus = "/usr/lib/python3/dist-packages/skimage/data/";
        for (const char* n : {"astronaut", "chelsea", "coffee", "camera", "moon", "page", "text"})
            if (std::filesystem::exists(corpus + n + ".png")) files.push_back(corpus + n + ".png");
    }
    std::vector<Picture> pictures;
    for (const auto& f : files) {
        Picture p;
        if (loadPng(f, p)) pictures.push_back(std::move(p));
        else std::printf("%s: not a readable PNG\n", f.c_str());
    }
    if (pictures.empty()) {
        pictures.push_back(synthetic("photo-like", 1024, 768, 3, 0));
        pictures.push_back(synthetic("graphic", 1024, 768, 3, 1));
        pictures.push_back(synthetic("gray photo", 1024, 768, 1, 0));
    }
    for (const auto& p : pictures) run(p, repeats);
    return 0;
}
