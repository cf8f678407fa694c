// Adaptive frequency models of the predictive methods.
//
// BucketModel codes a value 0..127 as one of 8 buckets followed by the
// bucket's extra bits through a small binary tree. SevenSymbolModel is a
// 7-symbol frequency table with 16-bit counts. Every cell is an unsigned
// 16-bit count that wraps; the thresholds below keep the models' own updates
// inside 16 bits.
//
// The `code*` functions take a RangeDecoder or a RangeEncoder: the decoder
// ignores the value passed in and returns what it decodes, the encoder codes
// the value passed in and returns it. Both update the model identically.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "entropy/range_decoder.h"

namespace tqv {

// Parameters of a section of a fast channel, chosen by the channel mode.
struct BucketParams {
    std::uint16_t bucketStep = 16;
    std::uint16_t treeStep = 64;
    bool modeTwo = false;

    static BucketParams forMode(int channelMode) {
        BucketParams p;
        if (channelMode == 2) {
            p.bucketStep = 8;
            p.treeStep = 8;
            p.modeTwo = true;
        }
        return p;
    }
};

// bucketOf(v): 0 -> 0, 1 -> 1, otherwise floor(log2 v) + 1.
inline int bucketOf(int v) {
    if (v < 2) return v;
    int b = 1;
    while (v >> b) ++b;
    return b;
}
inline constexpr int kBucketBase[8] = {0, 1, 2, 4, 8, 16, 32, 64};
inline constexpr int kBucketFirstPair[8] = {0, 0, 0, 1, 4, 11, 26, 57};

struct BucketModel {
    std::uint16_t total;
    std::uint16_t inc;
    std::uint16_t freq[8];
    std::uint16_t pair[122][2];

    void init(const BucketParams& p) {
        static constexpr std::uint16_t kInitFreq[8] = {205, 124, 147, 83, 48, 16, 8, 4};
        total = 635;
        inc = std::uint16_t(24 * p.bucketStep);
        for (int k = 0; k < 8; ++k) freq[k] = kInitFreq[k];
        for (auto& pr : pair) {
            pr[0] = 60;
            pr[1] = 36;
        }
    }
};
static_assert(sizeof(BucketModel) == 254 * 2);

inline void rescaleBuckets(BucketModel& m, const BucketParams& p) {
    std::uint32_t sum = 0;
    for (auto& f : m.freq) {
        f = std::uint16_t(f - f / 2);
        sum += f;
    }
    m.total = std::uint16_t(sum);
    if (m.inc > 4 * p.bucketStep) m.inc = std::uint16_t(m.inc - 16);
    else if (m.inc > p.bucketStep) m.inc = std::uint16_t(m.inc - 4);
}

// Codes a value 0..127 with one BucketModel.
template <class Coder>
int codeValue(Coder& coder, BucketModel& m, const BucketParams& p, int value = 0) {
    const std::uint32_t t0 = m.total;
    int i;
    std::uint32_t lo = 0;
    if constexpr (Coder::kDecoding) {
        std::uint32_t v = coder.target(t0);
        i = 0;
        while (i < 7 && lo + m.freq[i] <= v) lo += m.freq[i++];
    } else {
        i = bucketOf(value);
        for (int k = 0; k < i; ++k) lo += m.freq[k];
    }
    coder.update(lo, m.freq[i], t0);
    if (t0 > 16384) rescaleBuckets(m, p);
    m.freq[i] = std::uint16_t(m.freq[i] + m.inc);
    m.total = std::uint16_t(m.total + m.inc);
    if (i < 2) return i;
    const int bits = i - 1;
    const int d = Coder::kDecoding ? 0 : value - kBucketBase[i];
    int u = 0;
    for (int j = 0; j < bits; ++j) {
        std::uint16_t* pr = m.pair[kBucketFirstPair[i] + (1 << j) + u - 1];
        int want = (d >> (bits - 1 - j)) & 1;
        int b = coder.bit(pr[0], pr[1], want);
        if (pr[b] > 16384) {
            pr[0] = std::uint16_t(pr[0] - pr[0] / 2);
            pr[1] = std::uint16_t(pr[1] - pr[1] / 2);
        }
        pr[b] = std::uint16_t(pr[b] + p.treeStep);
        u = 2 * u + b;
    }
    return kBucketBase[i] + u;
}

template <class Coder>
int decodeValue(Coder& coder, BucketModel& m, const BucketParams& p) {
    return codeValue(coder, m, p, 0);
}

// Evidence that `value` occurred, without coding it.
inline void trainValue(BucketModel& m, int value, const BucketParams& p) {
    if (m.total > 32768) return;
    const int w = p.modeTwo ? (m.inc >> 5) * 15 : (m.inc >> 7) * 32;
    const int b = bucketOf(value);
    m.freq[b] = std::uint16_t(m.freq[b] + w + 4);
    m.total = std::uint16_t(m.total + w + 4);
    if (value < 2) return;
    const int d = value - kBucketBase[b];
    const int step = p.modeTwo ? (6 * p.treeStep) >> 3 : (5 * p.treeStep) >> 3;
    int u = 0;
    int j = 0;
    for (int mask = kBucketBase[b] >> 1; mask >= 1; mask >>= 1, ++j) {
        int bit = (d & mask) ? 1 : 0;
        std::uint16_t* pr = m.pair[kBucketFirstPair[b] + (1 << j) + u - 1];
        if (pr[bit] > 8192) {
            pr[0] = std::uint16_t(pr[0] - pr[0] / 2);
            pr[1] = std::uint16_t(pr[1] - pr[1] / 2);
        }
        pr[bit] = std::uint16_t(pr[bit] + step);
        u = 2 * u + bit;
    }
}

// The 1024 bucket models of one range-coded section of a fast channel.
class BucketModelTable {
public:
    static constexpr int kSize = 1024;
    void setUp(int channelMode) {
        params_ = BucketParams::forMode(channelMode);
        if (!models_) models_ = std::make_unique<BucketModel[]>(kSize);
        for (int i = 0; i < kSize; ++i) models_[i].init(params_);
    }
    void release() { models_.reset(); }
    bool active() const { return bool(models_); }
    BucketModel& operator[](int i) { return models_[i]; }
    const BucketParams& params() const { return params_; }

private:
    std::unique_ptr<BucketModel[]> models_;
    BucketParams params_;
};

struct SevenSymbolModel {
    std::uint16_t head;  // bit 15: rescaled flag; bits 0-14: total
    std::uint16_t freq[7];

    void init() {
        head = 22;
        static constexpr std::uint16_t kInit[7] = {8, 2, 2, 2, 2, 3, 3};
        for (int k = 0; k < 7; ++k) freq[k] = kInit[k];
    }
};
static_assert(sizeof(SevenSymbolModel) == 16);

inline void rescaleSymbols(SevenSymbolModel& m) {
    int mn = 256;
    for (auto f : m.freq)
        if (f < mn) mn = f;
    std::uint32_t sum = 0;
    for (auto& f : m.freq) {
        f = mn <= 1 ? std::uint16_t(f - f / 2) : std::uint16_t((f + 2u) / 3u);
        sum += f;
    }
    m.head = std::uint16_t(0x8000 + sum);
}

template <class Coder>
int codeSymbol(Coder& coder, SevenSymbolModel& m, int symbol = 0) {
    const std::uint32_t t = m.head & 0x7FFF;
    int s;
    std::uint32_t lo = 0;
    if constexpr (Coder::kDecoding) {
        std::uint32_t v = coder.target(t);
        s = 0;
        while (s < 6 && lo + m.freq[s] <= v) lo += m.freq[s++];
    } else {
        s = symbol;
        for (int k = 0; k < s; ++k) lo += m.freq[k];
    }
    coder.update(lo, m.freq[s], t);
    if (t > 8192) rescaleSymbols(m);
    m.freq[s] = std::uint16_t(m.freq[s] + 32);
    m.head = std::uint16_t(m.head + 32);
    return s;
}

}  // namespace tqv
