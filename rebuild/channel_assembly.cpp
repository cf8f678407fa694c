#include "rebuild/channel_assembly.h"

#include "codec/remap_tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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


// One channel of the single-pass rebuild.
struct FusedChannel {
    int F = 0;
    bool med = false;  // mode 1: inverse median edge prediction
    int write = 0;     // 0: the plane byte; 1, 2: through the transform of slot 1, 2
    int bias = 0;
    int c1 = 0, c2 = 0;
    RemapTable r{};    // code to plane byte
};

// The shape of a plan, 3 bits per slot: bit 0 the median prediction, bits 1
// and 2 the transform (write). Common shapes get loops of their own.
constexpr unsigned shapeOf(const FusedChannel* ch, int K) {
    unsigned s = 0;
    for (int j = 0; j < K; ++j) s |= unsigned(ch[j].med | ch[j].write << 1) << (3 * j);
    return s;
}
constexpr unsigned kAnyShape = ~0u;
constexpr unsigned kAllMed3 = 1 | 1 << 3 | 1 << 6;
constexpr unsigned kGreenFirst3 = 1 | 3 << 3 | 5 << 6;  // slot 1 from slot 0, slot 2 from both
[[maybe_unused]] constexpr unsigned kAllMed4 = kAllMed3 | 1 << 9;
// Not a shape of its own: kGreenFirst3 with the channels in the order 1, 0, 2.
constexpr unsigned kGreenFirstBgr = ~1u;

#if defined(__SSE2__)
// The inner pixels of a plan whose channels all take the median prediction
// at remap level 0, the channels of a pixel side by side in the 16-bit lanes
// of one register: `left` holds the plane bytes of the pixel before, `q` the
// pixel's codes, `up` the plane bytes of the row above from the pixel before
// this one, `cur` where the pixel's plane bytes go. Four bytes are read at q,
// up and cur and written at cur (with three channels the fourth is the next
// pixel's first byte); K bytes are written at q. Returns the plane bytes.
// kWrite: 0 the plane bytes as they are, 1 the green-first transforms of
// channels in the order 1, 0, 2 (blue from green, red from both), 2 any
// transforms of slots 1 and 2.
template <int K, int kWrite>
[[gnu::always_inline]] inline __m128i medPixelVector(__m128i left, std::uint8_t* q, const std::uint8_t* up,
                                                     std::uint8_t* cur, const FusedChannel* ch, const int* F) {
    const __m128i zero = _mm_setzero_si128();
    auto load4 = [zero](const std::uint8_t* at) {
        std::int32_t v;
        std::memcpy(&v, at, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
    };
    auto store4 = [](std::uint8_t* at, __m128i v) {
        const std::int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
        std::memcpy(at, &b, 4);
    };
    const __m128i codes = load4(q);
    const __m128i above = load4(up + K), aboveLeft = load4(up);
    // The level-0 residual of a code: 2k -> k, 2k - 1 -> -k (modulo 256).
    const __m128i r = _mm_xor_si128(_mm_srli_epi16(codes, 1), _mm_sub_epi16(zero, _mm_and_si128(codes, _mm_set1_epi16(1))));
    const __m128i mn = _mm_min_epi16(left, above), mx = _mm_max_epi16(left, above);
    const __m128i g = _mm_sub_epi16(_mm_add_epi16(left, above), aboveLeft);
    const __m128i v = _mm_and_si128(_mm_add_epi16(_mm_max_epi16(_mm_min_epi16(g, mx), mn), r), _mm_set1_epi16(0xFF));
    store4(cur, v);
    if constexpr (kWrite == 1) {
        const std::int32_t low = _mm_cvtsi128_si32(v);
        const int green = low >> 16, blue = (low & 0xFF) + ch[1].bias + green;
        const int red = _mm_extract_epi16(v, 2) + ch[2].bias + ((ch[2].c1 * green + ch[2].c2 * (blue & 0xFF) + 40) >> 7);
        const std::uint16_t pair = std::uint16_t((blue & 0xFF) | green << 8);
        std::memcpy(q, &pair, 2);
        q[2] = std::uint8_t(red);
    } else if constexpr (kWrite == 0) {
        if constexpr (K == 4) {
            store4(q, v);
        } else {
            // Three bytes, so that the next pixel's four-byte read does not
            // overlap a store still in flight.
            const std::int32_t b = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
            const std::uint16_t low = std::uint16_t(b);
            std::memcpy(q, &low, 2);
            q[2] = std::uint8_t(b >> 16);
        }
    } else {
        alignas(16) std::uint16_t lane[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
        int fin[4] = {};
        for (int j = 0; j < K; ++j) {
            const FusedChannel& c = ch[j];
            int x = lane[F[j]];
            if (c.write == 1) x += c.bias + fin[0];
            else if (c.write == 2) x += c.bias + ((c.c1 * fin[0] + c.c2 * fin[1] + 40) >> 7);
            fin[j] = x & 0xFF;
            q[F[j]] = std::uint8_t(x);
        }
    }
    return v;
}
#endif

// The rebuild of every channel in one pass over the pixel area, pixel by
// pixel with the channels of a pixel in slot order: the same bytes as the
// channel-by-channel rebuild through the plane, since a channel's plane only
// reads its own earlier plane bytes and the transforms of slots 1 and 2 only
// read the same pixel's channels of earlier slots. The plane bytes of the
// previous and the current row are kept in two row buffers (channel F of
// pixel x at x * K + F), those of the pixel to the left also in registers, so
// that the channels' prediction chains run side by side. kVector: the inner
// pixels by medPixelVector.
template <int K, unsigned kShape, bool kVector = false>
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
#if defined(__SSE2__)
        if constexpr (kVector && K == 1) {
            // One channel: the prediction chain in the low lane of a
            // register, where minimum and maximum take one step each.
            const __m128i mask = _mm_set1_epi16(0xFF);
            __m128i v = _mm_cvtsi32_si128(cur[0]);
            for (std::uint32_t x = 1; x < w; ++x) {
                const __m128i above = _mm_cvtsi32_si128(prev[x]);
                const __m128i d = _mm_sub_epi16(above, _mm_cvtsi32_si128(prev[x - 1]));
                const __m128i mn = _mm_min_epi16(v, above), mx = _mm_max_epi16(v, above);
                const __m128i m = _mm_max_epi16(_mm_min_epi16(_mm_add_epi16(v, d), mx), mn);
                v = _mm_and_si128(_mm_add_epi16(m, _mm_cvtsi32_si128(table[0][q[x]])), mask);
                const std::uint8_t b = std::uint8_t(_mm_cvtsi128_si32(v));
                cur[x] = b;
                q[x] = b;
            }
            continue;
        } else if constexpr (kVector) {
            constexpr int kWrite = kShape == kAllMed3 || kShape == kAllMed4 ? 0 : kShape == kGreenFirstBgr ? 1 : 2;
            __m128i v;
            {
                std::int32_t first;
                std::memcpy(&first, cur, 4);
                v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(first), _mm_setzero_si128());
            }
            // With three channels the last pixel of the area has no byte
            // after it: it goes through a copy.
            const std::uint32_t end = K == 3 && y == h - 1 ? w - 1 : w;
            std::uint32_t x = 1;
            for (; x < end; ++x) {
                const std::size_t o = std::size_t(x) * K;
                v = medPixelVector<K, kWrite>(v, q + o, prev + o - K, cur + o, ch, F);
            }
            if (x < w) {
                const std::size_t o = std::size_t(x) * K;
                std::uint8_t last[4] = {q[o], q[o + 1], q[o + 2], 0};
                medPixelVector<K, kWrite>(v, last, prev + o - K, cur + o, ch, F);
                std::memcpy(q + o, last, 3);
            }
            continue;
        }
#endif
        for (std::uint32_t x = 1; x < w; ++x)
            pixel(std::integral_constant<int, 3>{}, q + std::size_t(x) * K, std::size_t(x) * K);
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
#if defined(__SSE2__)
    // Every channel with the median prediction at level 0 and the transforms
    // of slots 1 and 2 at the most: the vector loop.
    bool allMed = p.remapLevel == 0 && (cc == 3 || cc == 4);
    for (int j = 0; j < cc; ++j) allMed = allMed && ch[j].med;
    if (allMed && w >= 2) {
        if (shape == kAllMed3) rebuildFused<3, kAllMed3, true>(ch, pixels, w, h);
        else if (shape == kGreenFirst3 && ch[0].F == 1 && ch[1].F == 0)
            rebuildFused<3, kGreenFirstBgr, true>(ch, pixels, w, h);
        else if (shape == kGreenFirst3) rebuildFused<3, kGreenFirst3, true>(ch, pixels, w, h);
        else if (cc == 3) rebuildFused<3, kAnyShape, true>(ch, pixels, w, h);
        else if (shape == kAllMed4) rebuildFused<4, kAllMed4, true>(ch, pixels, w, h);
        else rebuildFused<4, kAnyShape, true>(ch, pixels, w, h);
        return true;
    }
#endif
    switch (cc) {
    case 1:
#if defined(__SSE2__)
        if (shape == 1) rebuildFused<1, 1, true>(ch, pixels, w, h);
#else
        if (shape == 1) rebuildFused<1, 1>(ch, pixels, w, h);
#endif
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

void rebuildChannels(DecodeParams& p, std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::uint8_t* plane) {
    const std::size_t n = std::size_t(w) * h;
    if (p.channelCount >= 1 && rebuildInOnePass(p, pixels, w, h)) {
        p.channelMode = p.plan.entry[p.plan.order[p.channelCount - 1]].mode;
        return;
    }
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
