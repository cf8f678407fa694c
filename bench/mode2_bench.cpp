// Throughput of the mode-2 method on photo-like synthetic images of at least
// a megapixel: an 8-bit plane and a 24-bit colour image (with references
// from earlier channels). Prints MB/s of pixel data for encoding and
// decoding, the best of a few runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "codec/decode_context.h"
#include "methods/mode2/mode2_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Low-frequency shading, objects with soft and hard edges, fine texture and
// sensor-like noise; the channels are correlated as in a photograph.
std::vector<std::uint8_t> photo(int w, int h, int channels) {
    std::mt19937 rng(11);
    std::normal_distribution<double> grain(0.0, 2.0);
    std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * std::size_t(channels));
    struct Blob {
        double x, y, r, level;
    };
    std::vector<Blob> blobs;
    for (int i = 0; i < 40; ++i)
        blobs.push_back({double(rng() % unsigned(w)), double(rng() % unsigned(h)), 20.0 + rng() % 200, double(rng() % 120) - 60});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double base = 110 + 60 * std::sin(x * 0.004 + 1) * std::cos(y * 0.006) + 15 * std::sin((x + 2 * y) * 0.03);
            for (const Blob& b : blobs) {
                const double d = std::hypot(x - b.x, y - b.y);
                // The level ramps up over the last 3 pixels inside the radius: at d = r - 1.5 half
                // of it is added, from d = r - 3 inwards all of it.
                if (d < b.r) base += b.level * std::min(1.0, (b.r - d) / 3.0);
            }
            const double tex = 6 * std::sin(x * 0.9) * std::sin(y * 0.7);
            for (int c = 0; c < channels; ++c) {
                // Gains of 0.8, 0.95 and 1.1 tie the channels together, while each draws its own
                // grain, which no other channel can predict.
                const double v = base * (0.8 + 0.15 * c) + tex + 10 * c + grain(rng);
                px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * std::size_t(channels) + std::size_t(c)] =
                    std::uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
            }
        }
    return px;
}

// run() gives this plan to the encoder and the decoder alike; the two must agree, or the channels
// would be rebuilt from the wrong references.
void setColourPlan(tqv::DecodeParams& p) {
    p.channelCount = 3;
    for (int c = 0; c < 3; ++c) {
        tqv::PlanEntry& e = p.plan.entry[c];
        e.slot = std::uint8_t(c);
        e.mode = 2;
        e.fast = true;
        // Channel 0 comes first in the order, so it has no earlier channel to refer to.
        e.transform = c > 0;
        // Weights count in 128ths, so 64 and 64 stand for one half each.
        e.c1 = c == 2 ? 64 : 0;
        e.c2 = c == 2 ? 64 : 0;
        p.plan.order[c] = std::uint8_t(c);
    }
}

// Expects 1 or 3 channels, sides that fit 16 bits and at least one repeat, since enc and dec start
// at a placeholder of 1e9 seconds.
void run(const char* name, int w, int h, int channels, int repeats) {
    const auto px = photo(w, h, channels);
    std::vector<std::uint8_t> stream;
    double enc = 1e9, dec = 1e9;
    for (int r = 0; r < repeats; ++r) {
        stream.clear();
        tqv::EncodeContext ectx(stream);
        if (channels == 3) setColourPlan(ectx.params);
        const auto t0 = Clock::now();
        if (channels == 1) tqv::encodeMode2Plane(ectx, px.data(), std::uint16_t(w), std::uint16_t(h));
        else tqv::encodeMode2Colour(ectx, px.data(), std::uint16_t(w), std::uint16_t(h));
        // Finishing belongs to the timed encoding, and the stream has to be complete before the
        // reader is set on it.
        ectx.writer.finish();
        const auto t1 = Clock::now();
        // Allocating the output and setting up the decoder context fall after t1, so they count as
        // decoding time.
        std::vector<std::uint8_t> out(px.size());
        tqv::DecodeContext dctx;
        if (channels == 3) setColourPlan(dctx.params);
        dctx.reader.reset(stream.data(), stream.size());
        if (channels == 1) tqv::decodeMode2Plane(dctx, out.data(), std::uint16_t(w), std::uint16_t(h));
        else tqv::decodeMode2Colour(dctx, out.data(), std::uint16_t(w), std::uint16_t(h));
        const auto t2 = Clock::now();
        // Checked after t2, outside both timings. Equal pixels are not enough: the decoder must
        // also have used up the stream exactly.
        if (out != px || !dctx.reader.consumedExactly()) {
            std::printf("%s: round trip FAILED\n", name);
            return;
        }
        enc = std::min(enc, seconds(t0, t1));
        dec = std::min(dec, seconds(t1, t2));
    }
    // MB means 10^6 bytes of raw pixels, about 3.15 for 1024x1024 in colour. The bpp in brackets
    // is per pixel, not per sample.
    const double mb = double(px.size()) / 1e6;
    std::printf("%-22s %5dx%-5d %2d bpp  %6.2f MB -> %9zu bytes (%.2f bpp)  encode %6.2f MB/s  decode %6.2f MB/s\n", name,
                w, h, 8 * channels, mb, stream.size(), 8.0 * double(stream.size()) / (double(w) * h), mb / enc, mb / dec);
}

}  // namespace

int main() {
    try {
        run("photo-like plane", 1024, 1024, 1, 3);
        run("photo-like colour", 1024, 1024, 3, 2);
    } catch (const tqv::Error& e) {
        std::printf("refused: %s\n", e.detail().c_str());
        return 1;
    }
    return 0;
}
