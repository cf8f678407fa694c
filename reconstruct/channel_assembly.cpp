/*
 * Moves single channels between interleaved pixels and a separate plane, and turns coded planes
 * into samples or samples into codes. Rebuilding takes the channels in plan order: copy out, undo
 * the remap or the median prediction, then write back, adding a prediction from channels already
 * finished in the pixels. The encoder's side takes these steps in reverse, and the level search
 * finds the coarsest lattice that the planes fit. Sample arithmetic wraps modulo 256.
 */
#include "reconstruct/channel_assembly.h"

#include "reconstruct/remap_tables.h"

#include <vector>

namespace tqv {

void copyChannelToPlane(const std::uint8_t* pixels, std::size_t count, int channels, std::uint8_t* plane, int F) {
    if (count == 0) return;  // an empty image may have no pixel area at all
    const std::uint8_t* p = pixels + F;
    for (std::size_t i = 0; i < count; ++i, p += channels) plane[i] = *p;
}

void copyPlaneToChannel(std::uint8_t* pixels, std::size_t count, int channels, const std::uint8_t* plane, int F) {
    if (count == 0) return;
    std::uint8_t* p = pixels + F;
    for (std::size_t i = 0; i < count; ++i, p += channels) *p = plane[i];
}

void remapPlane(std::uint8_t* plane, std::size_t count, int level) {
    if (level == 0) return;
    const RemapTable r = buildRemapTable(0, level);
    for (std::size_t i = 0; i < count; ++i) plane[i] = r[plane[i]];
}

// Works in place in raster order: when a code is read, its left, upper and upper-left neighbours
// are already samples. The first byte is a sample as it stands. At level 0 code 3 means -2, so
// after a left sample of 10 in the first row it becomes 8.
void inverseMed(std::uint8_t* plane, std::uint32_t width, std::uint32_t height, int level) {
    if (width == 0 || height == 0) return;
    const RemapTable r = buildRemapTable(1, level);
    std::uint8_t* row = plane;
    for (std::uint32_t x = 1; x < width; ++x) row[x] = std::uint8_t(r[row[x]] + row[x - 1]);
    for (std::uint32_t y = 1; y < height; ++y) {
        const std::uint8_t* up = row;
        row += width;
        row[0] = std::uint8_t(r[row[0]] + up[0]);
        for (std::uint32_t x = 1; x < width; ++x)
            row[x] = std::uint8_t(r[row[x]] + medPredict(row[x - 1], up[x], up[x - 1]));
    }
}

void assembleChannel(std::uint8_t* pixels, std::size_t count, int channels, const std::uint8_t* plane, int F,
                     const ChannelPlan& plan) {
    const PlanEntry& e = plan.entry[F];
    if (!e.transform) {
        copyPlaneToChannel(pixels, count, channels, plane, F);
        return;
    }
    // With a transform in slot 0 the pixels keep the bytes they had; the plane is not written
    // back.
    if (e.slot == 0) return;
    std::uint8_t* px = pixels;
    // Slots 1 and 2 have loops of their own (the prediction chosen once, not
    // per pixel); slot 3 takes the general form.
    const int bias = e.bias;
    if (e.slot == 1) {
        const int a = plan.order[0];
        for (std::size_t i = 0; i < count; ++i, px += channels) px[F] = std::uint8_t(plane[i] + bias + px[a]);
        return;
    }
    // Both source channels must be final in the pixels by now. With c1 = c2 = 64 and samples 100
    // and 50 the sum is 9640, which shifts down to 75. forwardTransform takes its prediction from
    // transformPrediction, so the two must round alike.
    if (e.slot == 2) {
        const int a = plan.order[0], b = plan.order[1], c1 = e.c1, c2 = e.c2;
        for (std::size_t i = 0; i < count; ++i, px += channels)
            px[F] = std::uint8_t(plane[i] + bias + ((c1 * px[a] + c2 * px[b] + 40) >> 7));
        return;
    }
    for (std::size_t i = 0; i < count; ++i, px += channels)
        px[F] = std::uint8_t(plane[i] + bias + transformPrediction(e, plan, px, i, F));
}

void rebuildChannels(DecodeParams& p, std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::uint8_t* plane) {
    const std::size_t n = std::size_t(w) * h;
    for (int j = 0; j < p.channelCount; ++j) {
        // Plan order, not channel order: slots 1 and 2 read the finished samples of the slots
        // before them.
        const int F = p.plan.order[j];
        const PlanEntry& e = p.plan.entry[F];
        p.channelMode = e.mode;
        // With no transform, mode 0 and level 0 the bytes in the pixels are the samples already.
        if (!(e.transform || e.mode != 0 || p.remapLevel != 0)) continue;
        copyChannelToPlane(pixels, n, p.channelCount, plane, F);
        // A mode other than 0 and 1 gets no step here: its bytes go to the assembly as they were
        // copied.
        if (e.mode == 0) remapPlane(plane, n, p.remapLevel);
        else if (e.mode == 1) inverseMed(plane, w, h, p.remapLevel);
        assembleChannel(pixels, n, p.channelCount, plane, F, p.plan);
    }
}

void forwardChannels(const DecodeParams& p, const std::uint8_t* pixels, std::uint8_t* codes, std::uint32_t w,
                     std::uint32_t h) {
    const std::size_t n = std::size_t(w) * h;
    const int cc = p.channelCount;
    // Two buffers, because forwardMed predicts from samples that must not yet be overwritten by
    // codes.
    std::vector<std::uint8_t> samples(n), plane(n);
    for (int F = 0; F < cc; ++F) {
        const PlanEntry& e = p.plan.entry[F];
        if (!assembleWrites(e)) {
            // The rebuild leaves the decoded bytes in place: codes = values.
            copyChannelToPlane(pixels, n, cc, samples.data(), F);
            copyPlaneToChannel(codes, n, cc, samples.data(), F);
            continue;
        }
        // Predictions come from the original pixels, not from `codes`, so the channels can be
        // taken in any order here.
        forwardTransform(pixels, n, cc, samples.data(), F, p.plan);
        if (e.mode == 0) {
            forwardRemapPlane(samples.data(), n, p.remapLevel);
            copyPlaneToChannel(codes, n, cc, samples.data(), F);
        } else if (e.mode == 1) {
            forwardMed(samples.data(), plane.data(), w, h, p.remapLevel);
            copyPlaneToChannel(codes, n, cc, plane.data(), F);
        } else {
            copyPlaneToChannel(codes, n, cc, samples.data(), F);
        }
    }
}

void forwardRemapPlane(std::uint8_t* plane, std::size_t count, int level) {
    if (level == 0) return;
    const RemapTable inv = invertRemapTable(buildRemapTable(0, level));
    for (std::size_t i = 0; i < count; ++i) plane[i] = inv[plane[i]];
}

void forwardMed(const std::uint8_t* samples, std::uint8_t* codes, std::uint32_t width, std::uint32_t height,
                int level) {
    if (width == 0 || height == 0) return;
    const RemapTable inv = invertRemapTable(buildRemapTable(1, level));
    codes[0] = samples[0];
    // The cast folds the difference into a byte: 5 after 10 gives 251, which stands for -5 and has
    // code 9 at level 0.
    for (std::uint32_t x = 1; x < width; ++x) codes[x] = inv[std::uint8_t(samples[x] - samples[x - 1])];
    for (std::uint32_t y = 1; y < height; ++y) {
        const std::uint8_t* up = samples + std::size_t(y - 1) * width;
        const std::uint8_t* row = up + width;
        std::uint8_t* out = codes + std::size_t(y) * width;
        out[0] = inv[std::uint8_t(row[0] - up[0])];
        for (std::uint32_t x = 1; x < width; ++x)
            out[x] = inv[std::uint8_t(row[x] - medPredict(row[x - 1], up[x], up[x - 1]))];
    }
}

void forwardTransform(const std::uint8_t* pixels, std::size_t count, int channels, std::uint8_t* plane, int F,
                      const ChannelPlan& plan) {
    const PlanEntry& e = plan.entry[F];
    if (!e.transform || e.slot == 0) {
        copyChannelToPlane(pixels, count, channels, plane, F);
        return;
    }
    const std::uint8_t* px = pixels;
    for (std::size_t i = 0; i < count; ++i, px += channels)
        plane[i] = std::uint8_t(px[F] - e.bias - transformPrediction(e, plan, px, i, F));
}

namespace {

// Values must be 255 or `level` plus a multiple of the step. At level 2 the step is 5, so 2, 7, 12
// and so on up to 252 fit.
bool valuesOnLattice(const LatticePlane& p, int level) {
    const int s = 2 * level + 1;
    const std::size_t n = std::size_t(p.width) * p.height;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = p.samples[i];
        if (v != 255 && (v < level || (v - level) % s != 0)) return false;
    }
    return true;
}

bool residualsOnLattice(const LatticePlane& p, int level) {
    const int s = 2 * level + 1;
    // The residual is folded to a signed byte before the test, as the rebuild wraps too. A step
    // from 255 to 2 is -253, which folds to 3 and fits level 1, though -253 is no multiple of 3.
    auto fits = [s](int r) {
        r = std::int8_t(std::uint8_t(r));
        return r % s == 0;
    };
    const std::uint8_t* row = p.samples;
    for (std::uint32_t x = 1; x < p.width; ++x)
        if (!fits(row[x] - row[x - 1])) return false;
    for (std::uint32_t y = 1; y < p.height; ++y) {
        const std::uint8_t* up = row;
        row += p.width;
        if (!fits(row[0] - up[0])) return false;
        for (std::uint32_t x = 1; x < p.width; ++x)
            if (!fits(row[x] - medPredict(row[x - 1], up[x], up[x - 1]))) return false;
    }
    return true;
}

}  // namespace

int chooseRemapLevel(const LatticePlane* planes, int count) {
    bool any = false;
    for (int k = 0; k < count; ++k) any |= planes[k].mode == 0 || planes[k].mode == 1;
    // Without a plane of mode 0 or 1 nothing would rule a level out, and the search would return
    // 15.
    if (!any) return 0;
    // From the coarsest level down, so the first level that fits all mode 0 and mode 1 planes is
    // the largest; planes of other modes have no say.
    for (int level = 15; level >= 1; --level) {
        bool ok = true;
        for (int k = 0; k < count && ok; ++k) {
            if (planes[k].mode == 0) ok = valuesOnLattice(planes[k], level);
            else if (planes[k].mode == 1) ok = residualsOnLattice(planes[k], level);
        }
        if (ok) return level;
    }
    return 0;
}

}  // namespace tqv
