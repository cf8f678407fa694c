// The mode-1 channel model: median edge prediction, a context of nine ternary
// features and a 5-bit activity part selecting one of 629,856 SevenSymbolModels,
// escapes of large residuals to the section's BucketModelTable, and the
// secondary training of related models after every sample.
//
// Everything here is shared by the decoder and the encoder: `codeSample` is a
// template over the coder and differs only where the decoder finds the symbol
// and the encoder computes it from the known sample.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/tqv_error.h"
#include "methods/mode1/mode1_kernels.h"
#include "codec/zeroed_table.h"
#include "entropy/adaptive_models.h"
#include "codec/remap_tables.h"

namespace tqv::mode1 {

inline constexpr int kContextCount = 629856;  // 32 * 3^9
inline constexpr int kFeatureWeight[9] = {32, 96, 288, 864, 2592, 7776, 23328, 69984, 209952};
inline constexpr int kBandThreshold[8] = {1, 1, 2, 2, 2, 4, 4, 4};

namespace detail {
template <std::size_t N, std::size_t K>
constexpr std::array<std::uint8_t, N> countBelow(const int (&thresholds)[K], int scale) {
    std::array<std::uint8_t, N> t{};
    for (std::size_t v = 0; v < N; ++v) {
        int n = 0;
        for (int th : thresholds) n += th < int(v);
        t[v] = std::uint8_t(n * scale);
    }
    return t;
}
inline constexpr int kActivityThresholds[7] = {1, 2, 4, 8, 14, 35, 103};
inline constexpr int kBucketThresholds[7] = {1, 3, 6, 10, 16, 27, 52};
inline constexpr int kLevelThresholds[7] = {5, 10, 36, 98, 154, 236, 248};
}  // namespace detail

// Activity value (0..510) -> activity class e (0..7).
inline constexpr auto kActivityClass = detail::countBelow<512>(detail::kActivityThresholds, 1);
// Activity value -> bucket class j (0..7); the channel's block is added apart.
inline constexpr auto kBucketClass = detail::countBelow<512>(detail::kBucketThresholds, 1);
// Activity value -> the band threshold of its class, in one step.
inline constexpr auto kActivityBand = [] {
    std::array<std::uint8_t, 512> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = std::uint8_t(kBandThreshold[kActivityClass[v]]);
    return t;
}();
// Prediction -> 8 x level class (0, 8, .. 56).
inline constexpr auto kLevelClass = detail::countBelow<256>(detail::kLevelThresholds, 8);

namespace detail {
// Where training's feature steps land for feature c at value q, as byte
// offsets between models: X from the context (q at 1: the feature moved to 0;
// else moved to 1), Y from the context for q at 1 (moved to 2) and else from
// the mirror (moved to 1 there; the level feature's mirror value is 1, so its
// move is to 0), Z from the context (the feature reversed; none for q at 1).
template <int kWhich>
constexpr std::array<std::array<std::ptrdiff_t, 3>, 9> movedTable() {
    std::array<std::array<std::ptrdiff_t, 3>, 9> t{};
    constexpr std::ptrdiff_t m = sizeof(SevenSymbolModel);
    for (int c = 0; c < 9; ++c) {
        const std::ptrdiff_t w = kFeatureWeight[c];
        for (int q = 0; q < 3; ++q) {
            const std::ptrdiff_t toward = 1 - q;
            if (kWhich == 0) t[c][q] = m * (q == 0 ? w : -w);
            if (kWhich == 1) t[c][q] = m * (q == 1 ? w : c ? -toward * w : -32);
            if (kWhich == 2) t[c][q] = m * 2 * toward * w;
        }
    }
    return t;
}
inline constexpr auto kMovedX = movedTable<0>();
inline constexpr auto kMovedY = movedTable<1>();
inline constexpr auto kMovedZ = movedTable<2>();
}  // namespace detail

// The model symbol of a remapped residual: 0..4 themselves, odd codes from 5 up
// escape as 5, even codes from 6 up as 6.
// (As the smaller of r and its escape symbol, which the compiler codes
// without a branch.)
inline constexpr int modelSymbol(int r) {
    const int escape = 5 + ((r & 1) ^ 1);
    return r < escape ? r : escape;
}

struct Mode1Channel {
    int width = 0;
    int height = 0;
    int pred = 0;
    int ctx = 0;
    // The prediction of the sample coded last: what the channels coded after
    // this one at the same pixel read, while `pred` may already belong to the
    // channel's next sample.
    int codedPred = 0;
    int bucketBase = 0;
    int toggle = 0;
    int quiet[2] = {0, 0};
    // Entry 0 of each row buffer: rows[0] is the current row, rows[k] the row
    // k above. All five advance together, so one column index serves them.
    Entry* rows[5] = {};
    int blockBase = 0;  // channel number x 256: the channel's bucket models
    // The channels coded before this one at a pixel (0, 1 or 2): which
    // formContext serves it, and so what startRow gathers in `above`.
    int others = 0;
    // Per column of the current row, made by startRow: the part of the
    // activity sum that comes from the rows above (bits 0-14); for a channel
    // coded first, whether the five samples above are all exact (bit 15);
    // and the change that the rows above make to the quiet sum (bits 16-31,
    // signed).
    std::int32_t* above = nullptr;
    ResidualCodeTables tables{};
    SevenSymbolModel* models = nullptr;  // stored form (loadModel gives the model)
};

// The channels of one decode or encode call, with their models and row
// buffers in one allocation each.
class Mode1Channels {
public:
    static std::uint64_t bytesNeeded(int count, int width) {
        return std::uint64_t(count) * (std::uint64_t(kContextCount) * sizeof(SevenSymbolModel) +
                                       5 * rowEntries(width) * sizeof(Entry) + std::uint64_t(width) * sizeof(std::int32_t));
    }

    Mode1Channels(int count, int width, int height, int remapLevel, std::uint64_t memoryCap) : count_(count) {
        checkMemory(bytesNeeded(count, width), memoryCap, "mode-1 channel state");
        // Zero memory: fresh models in their stored form.
        models_.allocate(std::size_t(count) * kContextCount, "mode-1 channel state");
        const std::size_t perRow = rowEntries(width);
        rowStore_.reset(new Entry[std::size_t(count) * 5 * perRow]);
        for (std::size_t i = 0, n = std::size_t(count) * 5 * perRow; i < n; ++i) rowStore_[i] = kBlankEntry;
        aboveStore_.reset(new std::int32_t[std::size_t(count) * std::size_t(width > 0 ? width : 1)]);
        const ResidualCodeTables tables = buildResidualCodeTables(1, remapLevel);
        for (int k = 0; k < count; ++k) {
            Mode1Channel& ch = channel_[k];
            ch.width = width;
            ch.height = height;
            ch.blockBase = k * 256;
            ch.tables = tables;
            ch.models = models_.data() + std::size_t(k) * kContextCount;
            for (int r = 0; r < 5; ++r) ch.rows[r] = rowStore_.get() + (std::size_t(k) * 5 + r) * perRow + kRowLead;
            ch.others = k < 2 ? k : 2;
            ch.above = aboveStore_.get() + std::size_t(k) * std::size_t(width > 0 ? width : 1);
        }
    }

    int count() const { return count_; }
    Mode1Channel& operator[](int k) { return channel_[k]; }

private:
    int count_;
    ZeroedArray<SevenSymbolModel> models_;
    std::unique_ptr<Entry[]> rowStore_;
    std::unique_ptr<std::int32_t[]> aboveStore_;
    Mode1Channel channel_[4];
};

// Prepares the five row buffers for the next row.
inline void startRow(Mode1Channel& ch) {
    const int w = ch.width;
    Entry* cur = ch.rows[0];
    // Right margin of the row just finished: its last samples mirrored.
    for (int k = 0; k < 6; ++k) cur[w + k] = cur[w - 1 - k];
    // The oldest buffer becomes the new current row.
    Entry* oldest = ch.rows[4];
    ch.rows[4] = ch.rows[3];
    ch.rows[3] = ch.rows[2];
    ch.rows[2] = ch.rows[1];
    ch.rows[1] = cur;
    ch.rows[0] = oldest;
    // Left margin of the new row: the first samples of the row above, mirrored.
    for (int k = 0; k < 4; ++k) oldest[-1 - k] = cur[k];
    const Entry* r0 = ch.rows[0];
    const Entry* r2 = ch.rows[2];
    const Entry* r4 = ch.rows[4];
    int even = r0[-4].magnitude + r0[-2].magnitude;
    int odd = r0[-3].magnitude + r0[-1].magnitude;
    for (int d = -2; d <= 4; d += 2) even += r2[d].magnitude + r4[d].magnitude;
    for (int d = -1; d <= 5; d += 2) odd += r2[d].magnitude + r4[d].magnitude;
    ch.quiet[0] = even;
    ch.quiet[1] = odd;
    ch.toggle = 0;
    // What formContext reads from the rows above, gathered for the whole row.
    switch (ch.others) {
    case 0: kernels::gatherAbove<0>(ch.rows, ch.above, w); break;
    case 1: kernels::gatherAbove<1>(ch.rows, ch.above, w); break;
    default: kernels::gatherAbove<2>(ch.rows, ch.above, w); break;
    }
}

inline int sign3(int d) { return (d > 0) + (d >= 0); }
inline int band(int d, int t) { return (d >= -t) + (d > t); }

// Prediction, model context and escape block of the sample at column x.
// kOthers is the number of channels already coded at this pixel (0, 1 or 2);
// o1 is the channel coded just before this one, o2 the one before that.
template <int kOthers>
[[gnu::always_inline]] inline void formContextAfter(Mode1Channel& ch, int x, const Mode1Channel* o1, const Mode1Channel* o2,
                                                   Entry last) {
    const Entry* r0 = ch.rows[0] + x;
    const Entry* r1 = ch.rows[1] + x;
    const Entry* r2 = ch.rows[2] + x;
    // `last` is the entry coded just before this sample: the sample to the
    // left for a channel coded first, else o1's sample at this pixel. It comes
    // from the caller's registers rather than back from the row buffer.
    const Entry west = kOthers == 0 ? last : r0[-1];
    const int W = west.value, WW = r0[-2].value;
    const int N = r1[0].value, NW = r1[-1].value, NE = r1[1].value;

    // The median of N, W and N + W - NW, as N + W - NW held between the
    // smaller and the larger of N and W: selects, where a branch on the
    // neighbourhood's shape would be mispredicted all the time.
    const int mx = N > W ? N : W, mn = N > W ? W : N;
    const int gradient = N + W - NW;
    const int atLeast = gradient > mn ? gradient : mn;
    const int p = atLeast < mx ? atLeast : mx;

    const int above = ch.above[x];
    int S = 6 * west.magnitude + 4 * r0[-2].magnitude + r0[-3].magnitude + 2 * r0[-4].magnitude + (above & 0x7FFF);
    int g3, g5, g6, g7, g8, flat;
    if constexpr (kOthers == 0) {
        g3 = r1[2].value - p;
        g5 = 2 * W - WW - p;
        g6 = 2 * N - r2[0].value - p;
        g7 = NE + W - N - p;
        g8 = r0[-3].value + 3 * (W - WW) - p;
        flat = (above >> 15) & 1;
    } else if constexpr (kOthers == 1) {
        const Entry o = last;
        const int oR = o.magnitude;
        S += 3 * oR;
        g3 = o.value - o1->codedPred;
        g5 = 2 * W - WW - p;
        g6 = g5;
        g7 = NE + W - N - p;
        g8 = (o.value - o1->rows[0][x - 1].value) + (W - p);
        flat = oR < 8;
    } else {
        static_assert(kOthers == 2);
        const Entry a = last;
        const Entry& b = o2->rows[0][x];
        S += 2 * (a.magnitude + b.magnitude);
        g3 = a.value - o1->codedPred;
        g5 = (a.value - o1->rows[1][x].value) + (N - p);
        g6 = (a.value - o1->rows[0][x - 1].value) + (W - p);
        g7 = (b.value - o2->rows[0][x - 1].value) + (W - p);
        g8 = b.value - o2->codedPred;
        flat = a.magnitude + b.magnitude < 16;
    }

    const int v = (S + 7) >> 4;
    const int e = kActivityClass[v];
    const int t = kActivityBand[v];
    const int q0 = (p > 22) + (p > 216), q1 = sign3(NW - N), q2 = sign3(NW - W), q3 = sign3(g3),
              q4 = band(NE - p, t), q5 = band(g5, t), q6 = sign3(g6), q7 = sign3(g7), q8 = sign3(g8);
    // The features as base-3 digits above the 5-bit activity part, summed
    // apart so that the banded features, which wait for the activity, come
    // in last.
    const int early = e + 8 * (ch.quiet[ch.toggle] == 0) + 16 * flat + kFeatureWeight[0] * q0 + kFeatureWeight[1] * q1 +
                      kFeatureWeight[2] * q2 + kFeatureWeight[3] * q3 + kFeatureWeight[6] * q6 +
                      kFeatureWeight[7] * q7 + kFeatureWeight[8] * q8;
    const int c = early + (kFeatureWeight[4] * q4 + kFeatureWeight[5] * q5);
    ch.pred = p;
    ch.ctx = c;
    ch.bucketBase = ch.blockBase + kBucketClass[v] + kLevelClass[p];
}

template <int kOthers>
[[gnu::always_inline]] inline void formContext(Mode1Channel& ch, int x, const Mode1Channel* o1, const Mode1Channel* o2) {
    formContextAfter<kOthers>(ch, x, o1, o2, kOthers == 0 ? ch.rows[0][x - 1] : o1->rows[0][x]);
}

// The features of context ctx, its base-3 digits above the activity part.
// Training takes them from the context rather than from stored copies:
// copying nine values that were just written costs more than finding them
// again. kBase3[n] holds the five base-3 digits of n (0..242), two bits each.
inline constexpr auto kBase3 = [] {
    std::array<std::uint16_t, 243> t{};
    for (unsigned n = 0; n < t.size(); ++n)
        for (unsigned k = 0, v = n; k < 5; ++k, v /= 3) t[n] = std::uint16_t(t[n] | (v % 3) << (2 * k));
    return t;
}();
inline int featureOf(int ctx, int c) { return ctx / kFeatureWeight[c] % 3; }
[[gnu::always_inline]] inline void featuresOf(int ctx, int (&q)[9]) {
    const unsigned digits = unsigned(ctx) >> 5;  // below 3^9
    const unsigned high = digits / 243;
    const unsigned packed = kBase3[digits - 243 * high] | unsigned(kBase3[high]) << 10;
    for (int c = 0; c < 9; ++c) q[c] = int(packed >> (2 * c)) & 3;
}

// A coded sample as training needs it: its value and what formContext
// left for it. Kept apart from the channel so that the next sample's context
// can be formed (and its model fetched) before this one trains.
struct Evidence {
    int value;
    int head;  // of the sample's model, after coding
    int pred;
    int ctx;
    int bucketBase;
};

inline Evidence evidenceOf(const Mode1Channel& ch, int value) {
    Evidence ev;
    ev.value = value;
    ev.head = 0;
    ev.pred = ch.pred;
    ev.ctx = ch.ctx;
    ev.bucketBase = ch.bucketBase;
    return ev;
}

// Spreads the evidence of a coded sample to related models.
inline void train(Mode1Channel& ch, const Evidence& ev, BucketModelTable& table) {
    const std::uint8_t* Q = ch.tables.quantized();
    const int x = ev.value;
    const int pred = ev.pred, ctx = ev.ctx, bb = ev.bucketBase;
    const int r = Q[(x - pred) & 255];
    const int rn = Q[(pred - x) & 255];
    const int s = modelSymbol(r), sn = modelSymbol(rn);
    const int escape = (r - 5) >> 1;
    const int parity = 128 * (s & 1);
    const BucketParams& params = table.params();
    SevenSymbolModel* models = ch.models;
    int q[9];
    featuresOf(ctx, q);

    // The context with features 1..8 reversed (2 - q) and feature 0 at 1:
    // the digits of features 1..8 are ctx - (ctx & 31) - 32 q[0].
    constexpr int kUpperWeights = 2 * (kFeatureWeight[1] + kFeatureWeight[2] + kFeatureWeight[3] + kFeatureWeight[4] +
                                       kFeatureWeight[5] + kFeatureWeight[6] + kFeatureWeight[7] + kFeatureWeight[8]);
    const int mirror = (ctx & 31) + 32 + kUpperWeights - (ctx - (ctx & 31) - 32 * q[0]);
    const int lo = ctx & 7;
    SevenSymbolModel* const at = models + ctx;
    SevenSymbolModel* const atMirror = models + mirror;

    auto shape = [](const SevenSymbolModel* m, int sym) {
        return freqOf(*m, 0) + (headOf(*m) & 0x7FFF) - 2 * freqOf(*m, sym) < 0 ? 1 : 0;
    };

    using detail::Step;
    Step(sn, 17)(atMirror);
    if (lo < 7) {
        Step(s, 11)(at + 1);
        if (s >= 5) trainValue(table[bb + ((bb & 7) < 7) + parity + 64 * shape(at + 1, s)], escape, params);
    }
    if (lo > 0) {
        Step(s, 13)(at - 1);
        if (s >= 5) trainValue(table[bb - ((bb & 7) > 0) + parity + 64 * shape(at - 1, s)], escape, params);
    }
    if (headOf(*at) >= 3276) return;
    if (lo < 7) Step(sn, 7)(atMirror + 1);
    if (lo > 0) Step(sn, 5)(atMirror - 1);
    if (s >= 5) {
        const int b = bb + parity + 64 * shape(at, s);
        const int level = b & 56;
        if (level < 56) trainValue(table[b + 8], escape, params);
        if (level > 0) trainValue(table[b - 8], escape, params);
    }
    // Each feature moved to its other values, with its weight as a constant.
    const Step s7(s, 7), s6(s, 6), s4(s, 4), s3(s, 3), n4(sn, 4), n2(sn, 2);
    auto feature = [&](auto which) {
        constexpr int c = decltype(which)::value;
        constexpr int w = kFeatureWeight[c];
        const int qc = q[c];
        if (qc == 1) {
            SevenSymbolModel* const A = at - w;
            SevenSymbolModel* const B = at + w;
            s6(A);
            s6(B);
            if (lo < 7) {
                s4(A + 1);
                s4(B + 1);
            }
            if (lo > 0) {
                s3(A - 1);
                s3(B - 1);
            }
        } else {
            const int toward = 1 - qc;  // +1 or -1: the direction of 1
            SevenSymbolModel* const C = at + 2 * toward * w;  // the feature reversed
            SevenSymbolModel* const D = at + toward * w;      // the feature moved to 1
            SevenSymbolModel* const E = c ? atMirror - toward * w : atMirror - 32;
            s7(C);
            s6(D);
            n4(E);
            if (lo < 7) {
                s4(D + 1);
                n2(E + 1);
            }
            if (lo > 0) {
                s3(D - 1);
                n2(E - 1);
            }
        }
    };
    [&]<int... C>(std::integer_sequence<int, C...>) {
        (feature(std::integral_constant<int, C>{}), ...);
    }(std::make_integer_sequence<int, 9>{});
}

#if defined(__GNUC__)
namespace detail {
// A model at byte address m and its two activity neighbours, which lie on at
// most two lines.
[[gnu::always_inline]] inline void near(std::uintptr_t m) {
    __builtin_prefetch(reinterpret_cast<const void*>(m - sizeof(SevenSymbolModel)), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(m + sizeof(SevenSymbolModel)), 1, 3);
}
}  // namespace detail
#endif

// Asks for the models that training on `ev` will change, so that they are at
// hand when it runs two samples later: the mirror's (the context's own are at
// hand already) while the sample's model is young, the feature steps' too
// while it is younger than their limit. Always inlined: a function of
// prefetches alone looks to the compiler like one without effects, and a call
// to it that is not inlined early is dropped.
[[gnu::always_inline]] inline void prefetchTraining(const Mode1Channel& ch, const Evidence& ev) {
#if defined(__GNUC__)
    constexpr int kUpperWeights = 2 * (kFeatureWeight[1] + kFeatureWeight[2] + kFeatureWeight[3] + kFeatureWeight[4] +
                                       kFeatureWeight[5] + kFeatureWeight[6] + kFeatureWeight[7] + kFeatureWeight[8]);
    const int ctx = ev.ctx;
    int q[9];
    featuresOf(ctx, q);
    const int mirror = (ctx & 31) + 32 + kUpperWeights - (ctx - (ctx & 31) - 32 * q[0]);
    // Byte addresses, as the tables give byte offsets.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(ch.models + ctx);
    const std::uintptr_t atMirror = reinterpret_cast<std::uintptr_t>(ch.models + mirror);
    detail::near(atMirror);
    if (ev.head >= 3276) return;
    const std::uintptr_t yBase[3] = {atMirror, at, atMirror};
    for (int c = 0; c < 9; ++c) {
        const int qc = q[c];
        detail::near(at + std::uintptr_t(detail::kMovedX[c][qc]));
        detail::near(yBase[qc] + std::uintptr_t(detail::kMovedY[c][qc]));
        __builtin_prefetch(reinterpret_cast<const void*>(at + std::uintptr_t(detail::kMovedZ[c][qc])), 1, 3);
    }
#else
    (void)ch;
    (void)ev;
#endif
}

// Trains on the sample just coded (value x, with the pred, ctx, bucketBase and
// features that formContext left in the channel).
inline void trainAfterSample(Mode1Channel& ch, int x, BucketModelTable& table) { train(ch, evidenceOf(ch, x), table); }

// Codes the sample at column x of the current row, whose context formContext
// has formed, and stores it. The decoder decodes the sample, the encoder codes
// `sample`; both return the entry stored for it. When the sample's model is still
// young, `ev` receives what its training needs and `trains` is set; the caller
// then calls train before the channel's next sample is coded.
template <class Coder>
[[gnu::always_inline]] inline Entry codeFormed(Mode1Channel& ch, int x, Coder& coder, BucketModelTable& table, int sample,
                                               Evidence& ev, bool& trains) {
    const int pred = ch.pred;
    ch.codedPred = pred;
    int r = 0;
    if constexpr (!Coder::kDecoding) r = ch.tables.inverse()[(sample - pred) & 255];
    else (void)sample;
    const CodedSymbol m = kernels::codeStored(coder, ch.models[ch.ctx], modelSymbol(r));
    const int s = m.symbol, head = m.head, freq0 = m.freq0, freqS = m.freqS;
    if (s >= 5) {
        const int shape = freq0 + (head & 0x7FFF) + 96 - 2 * freqS < 0 ? 1 : 0;
        BucketModel& bm = table[ch.bucketBase + 128 * (s & 1) + 64 * shape];
        if constexpr (Coder::kDecoding) {
            r = (s + 2 * codeValue(coder, bm, table.params())) & 255;
        } else {
            codeValue(coder, bm, table.params(), (r - 5) >> 1);
        }
    } else if constexpr (Coder::kDecoding) {
        r = s;
    }
    const int v = (ch.tables.remap()[r] + pred) & 255;
    const Entry coded = {std::uint8_t(v), std::uint8_t(std::abs(v - pred))};
    Entry* e = ch.rows[0] + x;
    *e = coded;
    ch.quiet[ch.toggle] += e[0].magnitude - e[-4].magnitude + (ch.above[x] >> 16);
    ch.toggle ^= 1;
    trains = head < 16384;
    if (trains) {
        ev = evidenceOf(ch, v);
        ev.head = head;
    }
    return coded;
}

// Asks for the model of the context just formed, ahead of its use.
inline void prefetchModel(const Mode1Channel& ch) {
#if defined(__GNUC__)
    __builtin_prefetch(ch.models + ch.ctx, 1, 3);
#else
    (void)ch;
#endif
}

// Codes the sample at column x of the current row and stores it, then trains
// on it: formContext, codeFormed and train in one step.
template <int kOthers, class Coder>
[[gnu::always_inline]] inline int codeSample(Mode1Channel& ch, int x, Coder& coder, BucketModelTable& table, const Mode1Channel* o1,
                      const Mode1Channel* o2, int sample = 0) {
    formContext<kOthers>(ch, x, o1, o2);
    Evidence ev;
    bool trains;
    const int v = codeFormed(ch, x, coder, table, sample, ev, trains).value;
    if (trains) train(ch, ev, table);
    return v;
}

}  // namespace tqv::mode1
