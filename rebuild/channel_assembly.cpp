#include "rebuild/channel_assembly.h"

#include "codec/remap_tables.h"
#include "codec/zeroed_table.h"
#include "rebuild/rebuild_kernels.h"

#include <cstring>
#include <type_traits>
#include <utility>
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

namespace {

// The median edge prediction without branches: the median of a, b and
// a + b - c, which is what medPredict chooses (its branches mispredict on
// noisy images).
inline int medMedian(int a, int b, int c) {
    const int mn = a < b ? a : b, mx = a < b ? b : a;
    const int g = a + b - c;
    const int t = g < mx ? g : mx;
    return t > mn ? t : mn;
}

}  // namespace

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
            row[x] = std::uint8_t(r[row[x]] + medMedian(row[x - 1], up[x], up[x - 1]));
    }
}

void assembleChannel(std::uint8_t* pixels, std::size_t count, int channels, const std::uint8_t* plane, int F,
                     const ChannelPlan& plan) {
    const PlanEntry& e = plan.entry[F];
    if (!e.transform) {
        copyPlaneToChannel(pixels, count, channels, plane, F);
        return;
    }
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
    if (e.slot == 2) {
        const int a = plan.order[0], b = plan.order[1], c1 = e.c1, c2 = e.c2;
        for (std::size_t i = 0; i < count; ++i, px += channels)
            px[F] = std::uint8_t(plane[i] + bias + ((c1 * px[a] + c2 * px[b] + 40) >> 7));
        return;
    }
    for (std::size_t i = 0; i < count; ++i, px += channels)
        px[F] = std::uint8_t(plane[i] + bias + transformPrediction(e, plan, px, i, F));
}

namespace {

using fused::FusedChannel;
using fused::kAllMed3;
using fused::kAllMed4;
using fused::kAnyShape;
using fused::kGreenFirst3;
using fused::kGreenFirstBgr;
using fused::shapeOf;

// The rebuild of every channel in one pass over the pixel area, pixel by
// pixel with the channels of a pixel in slot order: the same bytes as the
// channel-by-channel rebuild through the plane, since a channel's plane only
// reads its own earlier plane bytes and the transforms of slots 1 and 2 only
// read the same pixel's channels of earlier slots. The plane bytes of the
// previous and the current row are kept in two row buffers (channel F of
// pixel x at x * K + F), those of the pixel to the left also in registers, so
// that the channels' prediction chains run side by side. Rows: the kernel of
// the rows after their first pixel.
template <int K, unsigned kShape, class Rows = fused::portable::Rows>
void rebuildFused(const FusedChannel* ch, std::uint8_t* pixels, std::uint32_t w, std::uint32_t h) {
    constexpr unsigned kBits = kShape == kGreenFirstBgr ? kGreenFirst3 : kShape;
    auto med = [ch](int j) { return kBits == kAnyShape ? ch[j].med : ((kBits >> (3 * j)) & 1) != 0; };
    auto write = [ch](int j) { return kBits == kAnyShape ? ch[j].write : int((kBits >> (3 * j + 1)) & 3); };
    std::uint8_t table[K][256];
    int F[K];
    for (int j = 0; j < K; ++j) {
        std::memcpy(table[j], ch[j].r.data(), 256);
        F[j] = ch[j].F;
    }
    const std::size_t rowBytes = std::size_t(w) * K;
    // One byte past each row for the four-byte accesses of three channels.
    std::vector<std::uint8_t> rows(2 * (rowBytes + 4));
    std::uint8_t* prev = rows.data();
    std::uint8_t* cur = prev + rowBytes + 4;
    int left[K] = {};
    // Kind 0: the first pixel; 1: the rest of row 0; 2: the first pixel of a
    // later row; 3: the others. o: the pixel's offset in the row.
    auto pixel = [&](auto kind, std::uint8_t* q, std::size_t o) __attribute__((always_inline)) {
        constexpr int kKind = decltype(kind)::value;
        int fin[4] = {};  // the bytes written, for the transforms of later slots
#pragma GCC unroll 4
        for (int j = 0; j < K; ++j) {
            const int code = q[F[j]];
            int v = table[j][code];
            if (med(j)) {
                const std::size_t at = o + std::size_t(F[j]);
                if constexpr (kKind == 0) v = code;
                else if constexpr (kKind == 1) v += left[j];
                else if constexpr (kKind == 2) v += prev[at];
                else v += medMedian(left[j], prev[at], prev[at - K]);
                v &= 0xFF;
                left[j] = v;
                cur[at] = std::uint8_t(v);
            }
            const FusedChannel& c = ch[j];
            if (write(j) == 1) v += c.bias + fin[0];
            else if (write(j) == 2) v += c.bias + ((c.c1 * fin[0] + c.c2 * fin[1] + 40) >> 7);
            fin[j] = v & 0xFF;
            q[F[j]] = std::uint8_t(v);
        }
    };
    pixel(std::integral_constant<int, 0>{}, pixels, 0);
    for (std::uint32_t x = 1; x < w; ++x) pixel(std::integral_constant<int, 1>{}, pixels + std::size_t(x) * K, std::size_t(x) * K);
    for (std::uint32_t y = 1; y < h; ++y) {
        std::swap(prev, cur);
        std::uint8_t* q = pixels + std::size_t(y) * rowBytes;
        pixel(std::integral_constant<int, 2>{}, q, 0);
        Rows::template rest<kShape>(fused::Row<K>{ch, F, table, prev, cur, q, w, y == h - 1},
                                    [&](std::uint8_t* pq, std::size_t o) __attribute__((always_inline)) {
                                        pixel(std::integral_constant<int, 3>{}, pq, o);
                                    });
    }
}

// Sets up the single-pass rebuild; false when the plan needs the plane (a
// transform of slot 3, which reads the previous pixel's bytes of later slots
// before they are rebuilt).
bool rebuildInOnePass(const DecodeParams& p, std::uint8_t* pixels, std::uint32_t w, std::uint32_t h) {
    const int cc = p.channelCount;
    if (cc < 1 || cc > 4) return false;
    FusedChannel ch[4];
    bool any = false;
    for (int j = 0; j < cc; ++j) {
        const int F = p.plan.order[j];
        const PlanEntry& e = p.plan.entry[F];
        FusedChannel& c = ch[j];
        c.F = F;
        c.r = buildRemapTable(0, 0);  // the identity: the channel is left as it is
        if (!(e.transform || e.mode != 0 || p.remapLevel != 0)) continue;
        if (e.transform && e.slot == 0) continue;  // writes nothing
        if (e.transform && e.slot == 3) return false;
        any = true;
        c.med = e.mode == 1;
        if (e.mode <= 1) c.r = buildRemapTable(e.mode, p.remapLevel);
        c.write = e.transform ? e.slot : 0;
        c.bias = e.bias;
        c.c1 = e.c1;
        c.c2 = e.c2;
    }
    if (!any || w == 0 || h == 0) return true;
    const unsigned shape = shapeOf(ch, cc);
    // Every channel with the median prediction at level 0 and the transforms
    // of slots 1 and 2 at the most: the vector rows, where the build has them.
    using VectorRows = fused::kernels::Rows;
    bool allMed = VectorRows::kVector && p.remapLevel == 0 && (cc == 3 || cc == 4);
    for (int j = 0; j < cc; ++j) allMed = allMed && ch[j].med;
    if (allMed && w >= 2) {
        if (shape == kAllMed3) rebuildFused<3, kAllMed3, VectorRows>(ch, pixels, w, h);
        else if (shape == kGreenFirst3 && ch[0].F == 1 && ch[1].F == 0)
            rebuildFused<3, kGreenFirstBgr, VectorRows>(ch, pixels, w, h);
        else if (shape == kGreenFirst3) rebuildFused<3, kGreenFirst3, VectorRows>(ch, pixels, w, h);
        else if (cc == 3) rebuildFused<3, kAnyShape, VectorRows>(ch, pixels, w, h);
        else if (shape == kAllMed4) rebuildFused<4, kAllMed4, VectorRows>(ch, pixels, w, h);
        else rebuildFused<4, kAnyShape, VectorRows>(ch, pixels, w, h);
        return true;
    }
    switch (cc) {
    case 1:
        if (shape == 1) rebuildFused<1, 1, VectorRows>(ch, pixels, w, h);
        else rebuildFused<1, kAnyShape>(ch, pixels, w, h);
        break;
    case 2: rebuildFused<2, kAnyShape>(ch, pixels, w, h); break;
    case 3:
        if (shape == kAllMed3) rebuildFused<3, kAllMed3>(ch, pixels, w, h);
        else if (shape == kGreenFirst3) rebuildFused<3, kGreenFirst3>(ch, pixels, w, h);
        else rebuildFused<3, kAnyShape>(ch, pixels, w, h);
        break;
    default: rebuildFused<4, kAnyShape>(ch, pixels, w, h); break;
    }
    return true;
}

}  // namespace

void rebuildChannels(DecodeParams& p, std::uint8_t* pixels, std::uint32_t w, std::uint32_t h,
                     std::vector<std::uint8_t>& planeBuffer) {
    const std::size_t n = std::size_t(w) * h;
    if (p.channelCount >= 1 && rebuildInOnePass(p, pixels, w, h)) {
        p.channelMode = p.plan.entry[p.plan.order[p.channelCount - 1]].mode;
        return;
    }
    // Every channel that goes through the plane fills it first.
    if (planeBuffer.size() < n) resizeLargeBuffer(planeBuffer, n);
    std::uint8_t* const plane = planeBuffer.data();
    for (int j = 0; j < p.channelCount; ++j) {
        const int F = p.plan.order[j];
        const PlanEntry& e = p.plan.entry[F];
        p.channelMode = e.mode;
        if (!(e.transform || e.mode != 0 || p.remapLevel != 0)) continue;
        copyChannelToPlane(pixels, n, p.channelCount, plane, F);
        if (e.mode == 0) remapPlane(plane, n, p.remapLevel);
        else if (e.mode == 1) inverseMed(plane, w, h, p.remapLevel);
        assembleChannel(pixels, n, p.channelCount, plane, F, p.plan);
    }
}

void forwardChannels(const DecodeParams& p, const std::uint8_t* pixels, std::uint8_t* codes, std::uint32_t w,
                     std::uint32_t h) {
    const std::size_t n = std::size_t(w) * h;
    const int cc = p.channelCount;
    std::vector<std::uint8_t> samples(n), plane(n);
    for (int F = 0; F < cc; ++F) {
        const PlanEntry& e = p.plan.entry[F];
        if (!assembleWrites(e)) {
            // The rebuild leaves the decoded bytes in place: codes = values.
            copyChannelToPlane(pixels, n, cc, samples.data(), F);
            copyPlaneToChannel(codes, n, cc, samples.data(), F);
            continue;
        }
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
    if (!any) return 0;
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
