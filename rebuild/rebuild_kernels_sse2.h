// The SSE2 forms of the single-pass rebuild's rows (included by
// rebuild_kernels.h).
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace tqv::fused::sse2 {

// The green-first transforms' constants, held in registers through a row
// (read from the plan entries, the compiler would load them again after
// every byte stored).
struct GreenFirst {
    int blueBias = 0, redBias = 0, c1 = 0, c2 = 0;
};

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
                                                     std::uint8_t* cur, const FusedChannel* ch, const int* F,
                                                     GreenFirst gf) {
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
        const int green = low >> 16, blue = (low & 0xFF) + gf.blueBias + green;
        const int red = _mm_extract_epi16(v, 2) + gf.redBias + ((gf.c1 * green + gf.c2 * (blue & 0xFF) + 40) >> 7);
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

// The rows of a plan whose channels all take the median prediction at remap
// level 0 (and one channel of a plane with the median prediction); the
// general step is not used.
struct Rows {
    static constexpr bool kVector = true;
    template <unsigned kShape, int K, class Pixel>
    [[gnu::always_inline]] static inline void rest(const Row<K>& r, Pixel&&) {
        const std::uint32_t w = r.w;
        std::uint8_t* const q = r.q;
        std::uint8_t* const cur = r.cur;
        const std::uint8_t* const prev = r.prev;
        if constexpr (K == 1) {
            // One channel: the prediction chain in the low lane of a
            // register, where minimum and maximum take one step each.
            const __m128i mask = _mm_set1_epi16(0xFF);
            __m128i v = _mm_cvtsi32_si128(cur[0]);
            for (std::uint32_t x = 1; x < w; ++x) {
                const __m128i above = _mm_cvtsi32_si128(prev[x]);
                const __m128i d = _mm_sub_epi16(above, _mm_cvtsi32_si128(prev[x - 1]));
                const __m128i mn = _mm_min_epi16(v, above), mx = _mm_max_epi16(v, above);
                const __m128i m = _mm_max_epi16(_mm_min_epi16(_mm_add_epi16(v, d), mx), mn);
                v = _mm_and_si128(_mm_add_epi16(m, _mm_cvtsi32_si128(r.table[0][q[x]])), mask);
                const std::uint8_t b = std::uint8_t(_mm_cvtsi128_si32(v));
                cur[x] = b;
                q[x] = b;
            }
        } else {
            constexpr int kWrite = kShape == kAllMed3 || kShape == kAllMed4 ? 0 : kShape == kGreenFirstBgr ? 1 : 2;
            __m128i v;
            {
                std::int32_t first;
                std::memcpy(&first, cur, 4);
                v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(first), _mm_setzero_si128());
            }
            // With three channels the last pixel of the area has no byte
            // after it: it goes through a copy.
            const std::uint32_t end = K == 3 && r.lastRow ? w - 1 : w;
            GreenFirst gf;
            if constexpr (kWrite == 1) gf = {r.ch[1].bias, r.ch[2].bias, r.ch[2].c1, r.ch[2].c2};
            std::uint32_t x = 1;
            for (; x < end; ++x) {
                const std::size_t o = std::size_t(x) * K;
                v = medPixelVector<K, kWrite>(v, q + o, prev + o - K, cur + o, r.ch, r.F, gf);
            }
            if (x < w) {
                const std::size_t o = std::size_t(x) * K;
                std::uint8_t last[4] = {q[o], q[o + 1], q[o + 2], 0};
                medPixelVector<K, kWrite>(v, last, prev + o - K, cur + o, r.ch, r.F, gf);
                std::memcpy(q + o, last, 3);
            }
        }
    }
};

}  // namespace tqv::fused::sse2
