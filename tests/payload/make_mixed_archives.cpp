// Writes, for every channel plan below (per-channel and whole-image), NAME.tqv (the image compressed
// with that plan) and NAME.stored.tqv (the same pixels stored), into the
// folder given; the end-to-end script extracts both with the viewer and
// compares the files. Plans whose methods are not built are listed in
// skipped.txt.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "payload/payload.h"
#include "rebuild/channel_assembly.h"
#include "tests/test_support.h"

namespace {

using namespace tqv;

using testsupport::planEntry;
using testsupport::writeFile;

struct Case {
    const char* name;
    int bpp;
    std::uint16_t w, h;
    bool model;
    int level;
    std::vector<PlanEntry> entries;
    bool perChannel = true;
};

ImageBuffer makeImage(const Case& c) {
    ImageBuffer img = createImage(c.w, c.h, c.bpp, false, true);
    const int cc = img.channelCount();
    std::mt19937 rng(unsigned(c.w * 131 + c.h));
    for (std::uint16_t y = 0; y < c.h; ++y)
        for (std::uint16_t x = 0; x < c.w; ++x) {
            const int base = x * 3 + y * 5 + int(rng() % 7);
            for (int k = 0; k < cc; ++k) {
                int v = base + 50 * k + int(rng() % 3);
                if ((x / 6 + y / 5) % 3 == 0) v = 20 * k + 7;
                img.pixels[(std::size_t(y) * c.w + x) * cc + k] = std::uint8_t(v);
            }
        }
    // Channels without coded data (fast flag, mode 3) repeat the previous
    // channel's plane: give them what decoding makes of it.
    ChannelPlan plan;
    for (int i = 0; i < cc; ++i) {
        plan.entry[i] = c.entries[std::size_t(i)];
        plan.order[plan.entry[i].slot] = std::uint8_t(i);
    }
    const std::size_t n = std::size_t(c.w) * c.h;
    std::vector<std::uint8_t> previous(n, 0);
    for (int j = 0; j < cc; ++j) {
        const int F = plan.order[j];
        if (c.perChannel && c.model && plan.entry[F].fast && plan.entry[F].mode == 3)
            assembleChannel(img.pixels.data(), n, cc, previous.data(), F, plan);
        else
            forwardTransform(img.pixels.data(), n, cc, previous.data(), F, plan);
    }
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_mixed_archives DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    const Case cases[] = {
        // Context model, mode 1 and mode 2 channels in one image, transforms, permuted slots.
        {"pc24_cm_m1_m2", 24, 41, 23, true, 0,
         {planEntry(1, 1, true, true, 30), planEntry(0, 0), planEntry(2, 2, true, true, 5, 64, 64)}},
        {"pc24_cm_med_remap", 24, 33, 17, true, 2, {planEntry(2, 1, false, true, 1, 100, -20), planEntry(0, 0), planEntry(1, 2)}},
        {"pc16_m2_cm", 16, 29, 19, true, 0, {planEntry(1, 2, false, true, 0), planEntry(0, 2, true)}},
        {"pc16_m1_m2", 16, 29, 19, true, 0, {planEntry(0, 1, true), planEntry(1, 2, true, true, 200)}},
        // A mode-3 channel without coded data: the previous plane through its transform.
        {"pc32_copy", 32, 27, 15, true, 1,
         {planEntry(0, 2, true), planEntry(1, 0, false, true, 9), planEntry(2, 1, true, true, 3, 30, 90),
          planEntry(3, 3, true, true, 11, 20, 40, 60)}},
        {"pc32_copy_slot3_low", 32, 27, 15, true, 0,
         {planEntry(3, 3, true, true, 2, 50, 50, 50), planEntry(0, 1, true), planEntry(1, 0), planEntry(2, 2, true)}},
        // The match method per channel: the Mode2Filter for mode 2, inverse MED, remap, copies.
        {"pc24_match_filter", 24, 37, 21, false, 3,
         {planEntry(0, 2), planEntry(2, 1, false, true, 4, -64, 191), planEntry(1, 2, false, true, 8)}},
        {"pc32_match_modes", 32, 25, 18, false, 0,
         {planEntry(3, 2, false, true, 3, 1, 2, 3), planEntry(2, 0), planEntry(0, 2), planEntry(1, 3, false, true, 9)}},
        {"pc16_match_filter", 16, 25, 18, false, 0, {planEntry(0, 2), planEntry(1, 2, false, true, 128)}},
        {"pc24_match_w1", 24, 1, 30, false, 0, {planEntry(0, 2), planEntry(1, 2), planEntry(2, 1)}},
        {"pc24_match_h1", 24, 30, 1, false, 0, {planEntry(0, 2), planEntry(1, 2), planEntry(2, 1)}},
        {"pc24_match_1x1", 24, 1, 1, false, 0, {planEntry(0, 2), planEntry(1, 2), planEntry(2, 2)}},
        // Whole-image methods with a plan: codes rebuilt channel by channel
        // after the context model and match methods; transforms on the fly
        // in the predictive methods.
        {"wi24_cm_plan", 24, 35, 20, true, 2,
         {planEntry(2, 1, false, true, 9, -64, 191), planEntry(0, 0), planEntry(1, 0, false, true, 200)}, false},
        {"wi32_cm_slot3", 32, 21, 13, true, 5,
         {planEntry(1, 3), planEntry(0, 1, false, true, 4), planEntry(3, 0, false, true, 1, 60, 60, 8),
          planEntry(2, 2, false, true, 0, 128, 0)},
         false},
        {"wi16_match_plan", 16, 35, 20, false, 0, {planEntry(1, 1, false, true, 2), planEntry(0, 0)}, false},
        {"wi24_match_plan", 24, 35, 20, false, 4, {planEntry(0, 0), planEntry(2, 1, false, true, 3, 64, 64), planEntry(1, 1)}, false},
        {"wi24_mode1_transforms", 24, 35, 20, true, 0,
         {planEntry(1, 1, true, true, 3), planEntry(2, 1, true, true, 250, 100, -20), planEntry(0, 1, true)}, false},
        {"wi32_mode2_transforms", 32, 35, 20, true, 0,
         {planEntry(2, 2, true, true, 0, 64, 64), planEntry(0, 2, true), planEntry(1, 2, true, true, 1),
          planEntry(3, 2, true, true, 7, 40, 40, 40)},
         false},
    };
    std::string skipped;
    for (const Case& c : cases) {
        ImageBuffer img = makeImage(c);
        PayloadOptions o;
        o.model = c.model;
        o.plan = true;
        o.perChannel = c.perChannel;
        o.remapLevel = c.level;
        for (std::size_t i = 0; i < c.entries.size(); ++i) o.entry[i] = c.entries[i];
        EncodedPayload enc;
        std::string why;
        try {
            enc = encodePayload(img, o);
        } catch (const EncodeRefusal& r) {
            why = r.reason();
        }
        if (!why.empty()) {
            if (why.find("method not built") == std::string::npos) {
                std::fprintf(stderr, "%s: %s\n", c.name, why.c_str());
                return 1;
            }
            skipped += std::string(c.name) + ": " + why + "\n";
            continue;
        }
        ArchiveWriter packed, stored;
        packed.compressedImage(img, enc.flags, enc.bytes);
        stored.storedImage(img);
        if (!writeFile(dir + "/" + c.name + ".tqv", packed.bytes()) ||
            !writeFile(dir + "/" + c.name + ".stored.tqv", stored.bytes()))
            return 1;
    }
    std::ofstream(dir + "/skipped.txt") << skipped;
    return 0;
}
