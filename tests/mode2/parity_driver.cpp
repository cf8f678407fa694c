// Prints a digest of everything the mode-2 method computes from floats: the
// decoded pixels of every mode-2 reference archive in a folder, the encoded
// streams of synthetic planes and colour images, and the float state of a
// channel after a picture whose flat black bands drive the slots' powers
// below the normal range. Builds from different compilers and optimisation
// levels, and builds that flush in software (TQV_SOFT_FTZ), must print the
// same lines; a build with TQV_PARITY_IEEE (no flush at all) must print other
// "state" lines, which shows that those lines see the flush.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/float_mode.h"
#include "methods/mode2/mode2_model.h"
#include "tests/mode2_vector_support.h"

namespace {

std::uint64_t fnv(const std::vector<std::uint8_t>& v, std::uint64_t h = 1469598103934665603ull) {
    for (std::uint8_t b : v) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::vector<std::uint8_t> picture(int w, int h, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * std::size_t(channels));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // Integer-only texture, so the picture itself is the same in every build.
                int v = ((x * 7 + y * 3 + c * 50) & 255) / 2 + ((x / 9 + y / 7) % 3) * 40 + int(rng() % 11);
                if ((x ^ y) % 23 == 0) v = 250 - v / 3;
                px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * std::size_t(channels) + std::size_t(c)] =
                    std::uint8_t(v);
            }
    return px;
}

void plan(tqv::DecodeParams& p, int channels) {
    p.channelCount = channels;
    const int order[4] = {1, 2, 0, 3};
    for (int slot = 0; slot < channels; ++slot) {
        const int ch = channels == 4 ? order[slot] : order[slot] % 3;
        tqv::PlanEntry& e = p.plan.entry[ch];
        e.slot = std::uint8_t(slot);
        e.mode = 2;
        e.fast = true;
        e.transform = slot > 0;
        e.c1 = slot >= 2 ? -30 + 40 * slot : 0;
        e.c2 = slot >= 2 ? 150 - 20 * slot : 0;
        e.c3 = slot == 3 ? 60 : 0;
        p.plan.order[slot] = std::uint8_t(ch);
    }
}

// The slots after the sample steps of the method's model (without the coder)
// over `rows` rows of a picture of black bands between textured ones.
std::uint64_t floatState(int rows) {
    using namespace tqv::mode2;
    const int w = 64;
    std::mt19937 rng(3);
#if !defined(TQV_PARITY_IEEE)
    tqv::FlushToZeroScope ftz;
#endif
    Mode2Channel ch;
    initChannel(ch, w, 0, 0, 0);
    const FloatTables ft = FloatTables::forPlane();
    const CrossActivity none;
    for (int y = 0; y < rows; ++y) {
        beginRow(ch, y);
        for (int x = 0; x < w; ++x) {
            const int s = (y / 50) % 2 ? int(rng() % 7) + (x / 8) % 2 * 100 : 0;
            const int P = predictSample<kPlane>(ch, nullptr, nullptr, none, ft);
            completeRecord(ch, s, s - P);
            learnSample(ch, float(16 * s), ft);
            ch.slotRow(ch.slotRowCurrent)[ch.slotCursor] = std::int16_t(ch.currentSlot);
            updateBias(ch, 16 * s);
            advanceColumn(ch);
        }
    }
    std::vector<std::uint8_t> bytes(ch.slots.size() * sizeof(WeightSlot));
    std::memcpy(bytes.data(), ch.slots.data(), bytes.size());
    return fnv(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mode2_parity VECTORS_DIR/mode2\n");
        return 2;
    }
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(argv[1]))
        if (e.path().extension() == ".tqv") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::uint64_t h = 1469598103934665603ull;
        for (const auto& im : tqv::mode2test::readArchive(tqv::mode2test::readFile(n))) {
            const auto px = tqv::mode2test::decodeMode2Payload(im);
            if (px) h = fnv(*px, h);
        }
        std::printf("%016llx %s\n", static_cast<unsigned long long>(h), fs::path(n).filename().string().c_str());
    }
    for (int channels : {1, 3, 4}) {
        for (int level : {0, 5}) {
            const int w = 120, h = 90;
            const auto px = picture(w, h, channels, unsigned(channels * 16 + level));
            std::vector<std::uint8_t> bytes;
            tqv::EncodeContext enc(bytes);
            enc.params.remapLevel = level;
            if (channels == 1) {
                tqv::encodeMode2Plane(enc, px.data(), w, h);
            } else {
                plan(enc.params, channels);
                tqv::encodeMode2Colour(enc, px.data(), w, h);
            }
            std::printf("%016llx encoded %d channels L%d (%zu bytes)\n", static_cast<unsigned long long>(fnv(bytes)),
                        channels, level, bytes.size());
        }
    }
    for (int rows : {120, 349})
        std::printf("%016llx state after %d rows\n", static_cast<unsigned long long>(floatState(rows)), rows);
    return 0;
}
