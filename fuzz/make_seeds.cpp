// Writes seed corpora for the fuzz targets, made by the project's own
// encoder: for each payload target, small images of many depths and shapes
// coded with that target's method (prefixed by the four bytes that make the
// target rebuild the same image header), and whole archives for the archive
// target.
//
//   make_seeds OUTDIR   (creates OUTDIR/<target>/seed-N)
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "codec/image_buffer.h"
#include "payload/payload.h"

namespace fs = std::filesystem;
using namespace tqv;

namespace {

// Index of a depth in the payload target's depth table.
int depthIndex(int bpp) {
    // The order must match kDepths in fuzz_payload.cpp, because a seed stores the index and the
    // target looks the depth up again.
    static constexpr int kDepths[] = {1, 2, 3, 4, 5, 7, 8, 8, 15, 16, 24, 24, 32, 32, 8, 12};
    // The first match wins for repeated depths: 8 gives 6, 24 gives 10 and 32 gives 12.
    for (int i = 0; i < 16; ++i)
        if (kDepths[i] == bpp) return i;
    return 6;
}

ImageBuffer randomImage(std::mt19937& rng, int bpp, bool gray, bool palette) {
    // Both sizes must stay within 1..64, the range the payload target can rebuild from six bits.
    const int w = 1 + int(rng() % 48), h = 1 + int(rng() % 40);
    ImageBuffer img = createImage(std::uint16_t(w), std::uint16_t(h), bpp, palette, true);
    img.format = std::uint8_t(bpp | (gray ? kFormatGray : 0) | (palette && bpp <= 8 ? kFormatPalette : 0));
    // Smooth areas, edges and a few noisy rows: something for every coder path.
    const int colours = 2 + int(rng() % 30);
    // Rows 3, 10, 17 and so on are noise. The others hold multiples of 9 that change every five
    // bytes and shift with the row; with 31 colours the largest, 270, wraps to 14 in a byte.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        const std::size_t y = i / std::max<std::uint32_t>(img.stride, 1);
        img.pixels[i] = (y % 7 == 3) ? std::uint8_t(rng()) : std::uint8_t((i / 5 + y * 3) % std::size_t(colours) * 9);
    }
    for (auto& b : img.palette) b = std::uint8_t(rng());
    return img;
}

void save(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(p.string().c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    struct Target {
        const char* name;
        Method method;
        bool perChannel;
        std::vector<int> depths;
    };
    // The mode and per-channel rows list no depth below 8, since their targets raise depths of 4
    // bits or fewer to 8 and would rebuild a different header.
    const Target targets[] = {
        {"fuzz_payload_context", Method::ContextModel, false, {1, 2, 3, 4, 5, 7, 8, 16, 24, 32}},
        {"fuzz_payload_match", Method::Match, false, {1, 2, 4, 8, 16, 24, 32}},
        {"fuzz_payload_mode1", Method::Mode1, false, {8, 24, 32}},
        {"fuzz_payload_mode2", Method::Mode2, false, {8, 24, 32}},
        {"fuzz_payload_perchannel", Method::Mode1, true, {8, 16, 24, 32}},
    };
    // The fixed seed repeats the same images on every run. All targets share this one sequence, so
    // adding a depth or a draw changes every image after it.
    std::mt19937 rng(2026);
    ArchiveWriter archive;
    int archived = 0;
    for (const Target& t : targets) {
        fs::create_directories(out / t.name);
        int n = 0;
        for (int bpp : t.depths) {
            for (int k = 0; k < 6; ++k) {
                // Gray and palette exclude each other: at 8 bits odd k is gray and k = 2 has a
                // palette, while below 8 bits k = 2 and 3 have one.
                const bool gray = bpp == 8 && (k & 1);
                const bool palette = bpp <= 8 && !gray && (k & 2);
                ImageBuffer img = randomImage(rng, bpp, gray, palette);
                const int channels = img.channelCount();
                PayloadOptions opt;
                if (t.perChannel) {
                    Method ms[4] = {Method::Mode1, Method::ContextModel, Method::Mode2, Method::Mode1};
                    // Odd k codes every channel with Match, even k mixes three methods.
                    if (k & 1) ms[0] = ms[1] = ms[2] = ms[3] = Method::Match;
                    opt = PayloadOptions::perChannelMethods(ms, channels);
                } else {
                    opt = PayloadOptions::whole(t.method, channels);
                    // Reached for k = 4 and 5 only. The mode-1 and mode-2 targets set the plan
                    // flag themselves whatever the seed says.
                    if ((k & 4) && bpp > 4 && t.method != Method::Mode1 && t.method != Method::Mode2) {
                        opt.plan = true;
                        for (int i = 0; i < 4; ++i) {
                            // Each channel takes its own slot and entries past the last channel
                            // fall back to slot 0, so three channels give 0, 1, 2, 0.
                            opt.entry[i].slot = std::uint8_t(i < channels ? i : 0);
                            opt.entry[i].mode = 1;
                        }
                    }
                }
                EncodedPayload p;
                try {
                    p = encodePayload(img, opt);
                } catch (const EncodeRefusal&) {
                    // A refused image leaves n alone, so the seed numbers have no gaps.
                    continue;
                } catch (const Error&) {
                    continue;
                }
                // Inverse of the target's header parsing: sizes are stored less one, and an 8-bit
                // gray image gives 6 | 16 = 22 in the third byte. The last byte carries the one
                // flag the target leaves open, taken from what the encoder really set: the model
                // flag for per-channel, otherwise the plan flag.
                std::vector<std::uint8_t> seed = {
                    std::uint8_t(img.width - 1), std::uint8_t(img.height - 1),
                    std::uint8_t(depthIndex(bpp) | (gray ? 16 : 0) | (palette ? 32 : 0)),
                    std::uint8_t(t.perChannel ? ((p.flags & kFlagModel) ? 1 : 0) : ((p.flags & kFlagPlan) ? 1 : 0))};
                seed.insert(seed.end(), p.bytes.begin(), p.bytes.end());
                save(out / t.name / ("seed-" + std::to_string(n++)), seed);
                // About one image in three also joins the shared archive, up to 40. Once it is
                // full the test stops drawing from rng, so changing the limit changes the later
                // images too.
                if (archived < 40 && rng() % 3 == 0) {
                    archive.compressedImage(img, p.flags, p.bytes);
                    ++archived;
                }
            }
        }
        std::printf("%s: %d seeds\n", t.name, n);
    }
    fs::create_directories(out / "fuzz_archive");
    // Written after the loop, so this single seed can mix images from all the payload targets.
    save(out / "fuzz_archive" / "seed-mixed", archive.take());
    return 0;
}
