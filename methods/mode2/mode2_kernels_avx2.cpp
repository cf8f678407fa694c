// The AVX2 bias-spreading kernel of the mode-2 method (this file alone is
// compiled for AVX2; spreadKernel chooses it when the processor has it). It
// trains the same cells by the same amounts as spreadPortable.
#include <immintrin.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "methods/mode2/mode2_kernels.h"

namespace tqv::mode2 {
namespace {

// The same spreading eight cells at a time. A context's 16 cells fill one
// 64-byte line, four rows of four activity classes, one row per prediction
// class; a cell is one 32-bit lane: shift in bits 0-7, count in 8-15, value
// in 16-31. The 60 cells fall into rows of four and single cells:
// - row pc of h (the cells h - 1, h + 1) and of M (M - 1, M, M + 1), one
//   256-bit vector;
// - row pc of the eleven contexts g = h ^ bit (g - 1, g, g + 1), two rows to
//   a vector;
// - next(g) of every g and the mirrored contexts M ^ bit: 22 single cells,
//   all in the activity class q and all trained alike (step 2^3 with the
//   sign term, from pre or -pre), gathered eight at a time.
// Which lanes of a row are trained, and how, depends only on q = h & 3.
struct alignas(32) LaneSet {
    std::int32_t k[8];         // shift of the step (31 in lanes not trained)
    std::int32_t half[8];      // 2^(k - 1) (2^30 in lanes not trained)
    std::int32_t withSign[8];  // -1 where 32 sgn(t) is added
};

constexpr void setLane(LaneSet& s, int lane, int k, bool withSign) {
    s.k[lane] = k;
    s.half[lane] = 1 << (k - 1);
    s.withSign[lane] = withSign ? -1 : 0;
}

// A lane not trained adds (2^30 - correction) >> 31 = 0 to its cell.
constexpr LaneSet emptyLanes() {
    LaneSet s{};
    for (int l = 0; l < 8; ++l) s.k[l] = 31, s.half[l] = 1 << 30;
    return s;
}

struct SpreadPlan {
    LaneSet hAndM[4];     // row pc of h (low half) and of M (high half)
    LaneSet oneBit[4];    // row pc of two contexts h ^ bit
    LaneSet oneBitLow[4]; // the same, low half only
};

constexpr SpreadPlan makeSpreadPlan() {
    SpreadPlan p{};
    for (int q = 0; q < 4; ++q) {
        LaneSet s = emptyLanes();
        if (q < 3) setLane(s, q + 1, 1, true);
        if (q > 0) setLane(s, q - 1, 2, true);
        setLane(s, 4 + q, 2, true);
        if (q < 3) setLane(s, 4 + q + 1, 2, false);
        if (q > 0) setLane(s, 4 + q - 1, 3, false);
        p.hAndM[q] = s;
        LaneSet g = emptyLanes();
        for (int half = 0; half < 8; half += 4) {
            setLane(g, half + q, 2, true);
            if (q < 3) setLane(g, half + q + 1, 2, false);
            if (q > 0) setLane(g, half + q - 1, 3, true);
            if (half == 0) p.oneBitLow[q] = g;
        }
        p.oneBit[q] = g;
    }
    return p;
}

constexpr SpreadPlan kSpreadPlan = makeSpreadPlan();

// A lane set made ready for the error X of each lane. The sign term compares
// t = X - c (c the cell's correction, the difference wrapping as in the
// scalar form) with the dead zone; lanes without it get bounds that no t
// passes. Lanes not trained take X = 0 and add (2^30 - c) >> 31 = 0.
struct ReadyLanes {
    __m256i k, x, half, lo, hi;
};

inline ReadyLanes readyLanes(const LaneSet& s, __m256i X, int dz) {
    const __m256i ws = _mm256_load_si256((const __m256i*)s.withSign);
    ReadyLanes r;
    r.k = _mm256_load_si256((const __m256i*)s.k);
    r.half = _mm256_load_si256((const __m256i*)s.half);
    const __m256i idle = _mm256_cmpeq_epi32(r.k, _mm256_set1_epi32(31));
    r.x = _mm256_andnot_si256(idle, X);
    r.lo = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MIN), _mm256_set1_epi32(-dz), ws);
    r.hi = _mm256_blendv_epi8(_mm256_set1_epi32(INT32_MAX), _mm256_set1_epi32(dz), ws);
    return r;
}

// The correction (value + 2^(s-1)) >> s of eight cells, computed as
// ((lane >> (15 + s)) + 1) >> 1.
inline __m256i corrections(__m256i w) {
    const __m256i shift = _mm256_add_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0xFF)), _mm256_set1_epi32(15));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_srav_epi32(w, shift), _mm256_set1_epi32(1)), 1);
}

// Eight cells trained: value += (t [+ 32 sgn t] + 2^(k-1)) >> k. The value
// is the upper half of the lane, so adding the step shifted up by 16 bits
// keeps its low 16 bits and leaves shift and count alone.
inline __m256i trainLanes(__m256i w, const ReadyLanes& r) {
    const __m256i t = _mm256_sub_epi32(r.x, corrections(w));
    const __m256i above = _mm256_cmpgt_epi32(t, r.hi);  // -1 where t > deadZone
    const __m256i below = _mm256_cmpgt_epi32(r.lo, t);  // -1 where t < -deadZone
    const __m256i sign32 = _mm256_slli_epi32(_mm256_sub_epi32(below, above), 5);
    const __m256i step = _mm256_srav_epi32(_mm256_add_epi32(_mm256_add_epi32(t, r.half), sign32), r.k);
    return _mm256_add_epi32(w, _mm256_slli_epi32(step, 16));
}

// Eight single cells trained with the step 2^3 and the sign term, each from
// its own X: the same operation as trainLanes with every lane trained.
inline __m256i trainSingles(__m256i w, __m256i X, __m256i dz, __m256i minusDz) {
    const __m256i t = _mm256_sub_epi32(X, corrections(w));
    const __m256i sign32 = _mm256_slli_epi32(_mm256_sub_epi32(_mm256_cmpgt_epi32(minusDz, t), _mm256_cmpgt_epi32(t, dz)), 5);
    const __m256i step = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(4)), sign32), 3);
    return _mm256_add_epi32(w, _mm256_slli_epi32(step, 16));
}

inline __m256i loadRows(const BiasCell* lo, const BiasCell* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)lo)),
                                   _mm_loadu_si128((const __m128i*)hi), 1);
}

inline void storeRows(BiasCell* lo, BiasCell* hi, __m256i v) {
    _mm_storeu_si128((__m128i*)lo, _mm256_castsi256_si128(v));
    _mm_storeu_si128((__m128i*)hi, _mm256_extracti128_si256(v, 1));
}

// Up to eight single cells, at the given cell indexes: gathered, trained and
// written back one by one (the cells are distinct, so in any order).
template <int kCount>
inline void trainCells(BiasCell* B, __m256i index, __m256i X, __m256i dz, __m256i minusDz) {
    const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(B), index, 4);
    alignas(32) std::int32_t cell[8], at[8];
    _mm256_store_si256((__m256i*)cell, trainSingles(w, X, dz, minusDz));
    _mm256_store_si256((__m256i*)at, index);
    for (int l = 0; l < kCount; ++l) std::memcpy(B + at[l], cell + l, sizeof(BiasCell));
}

}  // namespace

void spreadAvx2(BiasCell* B, int h, int pre, int dz) {
    const unsigned q = unsigned(h) & 3, pc = (unsigned(h) >> 2) & 3;
    const unsigned nextPc = pc < 3 ? pc + 1 : 2;            // next(g)'s prediction class
    const unsigned hLine = unsigned(h) & ~15u;              // first cell of h's line
    const unsigned mLine = hLine ^ 0x7FF0u;                 // and of the mirrored context's
    BiasCell* const rows = B + 4 * pc;                      // row pc of line 0
    const __m256i plus = _mm256_set1_epi32(pre), minus = _mm256_set1_epi32(wrapSub(0, pre));
    {
        BiasCell* hr = rows + hLine;
        BiasCell* mr = rows + mLine;
        const ReadyLanes r = readyLanes(kSpreadPlan.hAndM[q], _mm256_blend_epi32(plus, minus, 0xF0), dz);
        storeRows(hr, mr, trainLanes(loadRows(hr, mr), r));
    }
    const ReadyLanes g = readyLanes(kSpreadPlan.oneBit[q], plus, dz);
    for (unsigned bit = 0x4000; bit > 0x10; bit >>= 2) {
        BiasCell* a = rows + (hLine ^ bit);
        BiasCell* b = rows + (hLine ^ (bit >> 1));
        storeRows(a, b, trainLanes(loadRows(a, b), g));
    }
    {
        BiasCell* last = rows + (hLine ^ 0x10);
        const __m256i t = trainLanes(loadRows(last, last), readyLanes(kSpreadPlan.oneBitLow[q], plus, dz));
        _mm_storeu_si128((__m128i*)last, _mm256_castsi256_si128(t));
    }
    // The single cells: next(g) for the eleven bits, from pre; then the
    // mirrored contexts M ^ bit in row pc, from -pre.
    const __m256i dzv = _mm256_set1_epi32(dz), minusDz = _mm256_set1_epi32(-dz);
    const __m256i highBits = _mm256_setr_epi32(0x4000, 0x2000, 0x1000, 0x800, 0x400, 0x200, 0x100, 0x80);
    const __m256i lowBits = _mm256_setr_epi32(0x40, 0x20, 0x10, 0x40, 0x20, 0x10, 0, 0);
    const __m256i nextAt = _mm256_set1_epi32(int(hLine + 4 * nextPc + q));
    const __m256i mirrorAt = _mm256_set1_epi32(int(mLine + 4 * pc + q));
    trainCells<8>(B, _mm256_xor_si256(nextAt, highBits), plus, dzv, minusDz);
    trainCells<8>(B, _mm256_xor_si256(mirrorAt, highBits), minus, dzv, minusDz);
    // Lanes 0-2 next(g), 3-5 mirrors; lanes 6 and 7 read cells that stay unwritten.
    trainCells<6>(B, _mm256_xor_si256(_mm256_blend_epi32(nextAt, mirrorAt, 0xF8), lowBits),
                  _mm256_blend_epi32(plus, minus, 0xF8), dzv, minusDz);
}

}  // namespace tqv::mode2
