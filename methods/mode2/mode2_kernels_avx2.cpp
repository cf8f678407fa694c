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
// in 16-31. The cells g, g - 1, g + 1 and next(g) of a context one sign bit
// away lie in two adjacent rows of its line, so one 256-bit load covers
// them; the rows of h and of its mirror are loaded as a pair, and the
// mirrors of the one-bit contexts, one cell each, are gathered into lanes.
// Which lanes are trained, and how, depends only on h & 15.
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
    LaneSet oneBit[16];  // rows min(pc, pc') and the one after, of h ^ bit
    LaneSet hAndM[4];    // row pc of h (low half) and of M (high half)
};

constexpr SpreadPlan makeSpreadPlan() {
    SpreadPlan p{};
    for (int c = 0; c < 16; ++c) {
        const int q = c & 3, pc = c >> 2;
        const int gRow = pc < 3 ? 0 : 4, nextRow = pc < 3 ? 4 : 0;
        LaneSet s = emptyLanes();
        setLane(s, gRow + q, 2, true);
        setLane(s, nextRow + q, 3, true);
        if (q < 3) setLane(s, gRow + q + 1, 2, false);
        if (q > 0) setLane(s, gRow + q - 1, 3, true);
        p.oneBit[c] = s;
    }
    for (int q = 0; q < 4; ++q) {
        LaneSet s = emptyLanes();
        if (q < 3) setLane(s, q + 1, 1, true);
        if (q > 0) setLane(s, q - 1, 2, true);
        setLane(s, 4 + q, 2, true);
        if (q < 3) setLane(s, 4 + q + 1, 2, false);
        if (q > 0) setLane(s, 4 + q - 1, 3, false);
        p.hAndM[q] = s;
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

// Eight cells trained: value += (t [+ 32 sgn t] + 2^(k-1)) >> k. The value
// is the upper half of the lane, so adding the step shifted up by 16 bits
// keeps its low 16 bits and leaves shift and count alone. The correction
// (value + 2^(s-1)) >> s is computed as ((lane >> (15 + s)) + 1) >> 1.
inline __m256i trainLanes(__m256i w, const ReadyLanes& r) {
    const __m256i shift = _mm256_add_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0xFF)), _mm256_set1_epi32(15));
    const __m256i c = _mm256_srai_epi32(_mm256_add_epi32(_mm256_srav_epi32(w, shift), _mm256_set1_epi32(1)), 1);
    const __m256i t = _mm256_sub_epi32(r.x, c);
    const __m256i above = _mm256_cmpgt_epi32(t, r.hi);  // -1 where t > deadZone
    const __m256i below = _mm256_cmpgt_epi32(r.lo, t);  // -1 where t < -deadZone
    const __m256i sign32 = _mm256_slli_epi32(_mm256_sub_epi32(below, above), 5);
    const __m256i step = _mm256_srav_epi32(_mm256_add_epi32(_mm256_add_epi32(t, r.half), sign32), r.k);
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

inline int cellBits(const BiasCell* c) {
    int v;
    std::memcpy(&v, c, sizeof v);
    return v;
}

inline void putCell(BiasCell* c, int v) { std::memcpy(c, &v, sizeof v); }

// Four cells of lines of their own in the lanes of a 128-bit half, and back.
inline __m128i gatherFour(BiasCell* const* c) {
    __m128i v = _mm_cvtsi32_si128(cellBits(c[0]));
    v = _mm_insert_epi32(v, cellBits(c[1]), 1);
    v = _mm_insert_epi32(v, cellBits(c[2]), 2);
    return _mm_insert_epi32(v, cellBits(c[3]), 3);
}

inline void scatterThree(BiasCell* const* c, __m128i v) {
    putCell(c[0], _mm_cvtsi128_si32(v));
    putCell(c[1], _mm_extract_epi32(v, 1));
    putCell(c[2], _mm_extract_epi32(v, 2));
}

// One young cell's spreading.
[[gnu::always_inline]] inline void spreadOne(BiasCell* B, int h, int pre, int dz) {
    const unsigned q = unsigned(h) & 3, pc = (unsigned(h) >> 2) & 3;
    const std::size_t hLine = unsigned(h) & ~15u;          // first cell of h's line
    const std::size_t mLine = hLine ^ 0x7FF0u;            // and of the mirrored context's
    BiasCell* const rows = B + 4 * pc;                     // row pc of line 0
    const std::size_t pairs = hLine + 4 * (pc < 3 ? pc : 2);  // rows min(pc, pc') and the next of h's line
    const __m256i plus = _mm256_set1_epi32(pre), minus = _mm256_set1_epi32(wrapSub(0, pre));
    {
        BiasCell* hr = rows + hLine;
        BiasCell* mr = rows + mLine;
        const ReadyLanes r = readyLanes(kSpreadPlan.hAndM[q], _mm256_blend_epi32(plus, minus, 0xF0), dz);
        storeRows(hr, mr, trainLanes(loadRows(hr, mr), r));
    }
    const ReadyLanes g = readyLanes(kSpreadPlan.oneBit[h & 15], plus, dz);
    for (std::size_t bit = 0x4000; bit >= 0x10; bit >>= 1) {
        BiasCell* r = B + (pairs ^ bit);
        _mm256_storeu_si256((__m256i*)r, trainLanes(_mm256_loadu_si256((const __m256i*)r), g));
    }
    // The mirrored contexts one sign bit away take one cell each, all in
    // row pc at column q, each on a line of its own: eleven cells gathered
    // into the lanes of two vectors (the last lane unused) and trained alike.
    BiasCell* c[12];
    const std::size_t Mh = std::size_t(unsigned(h) ^ 0x7FF0u);
    for (int j = 0; j < 11; ++j) c[j] = B + (Mh ^ (std::size_t(0x10) << j));
    c[11] = c[10];
    ReadyLanes m;
    m.k = _mm256_set1_epi32(3);
    m.half = _mm256_set1_epi32(4);
    m.x = minus;
    m.lo = _mm256_set1_epi32(-dz);
    m.hi = _mm256_set1_epi32(dz);
    const __m256i a = trainLanes(_mm256_inserti128_si256(_mm256_castsi128_si256(gatherFour(c)), gatherFour(c + 4), 1), m);
    const __m128i b = _mm256_castsi256_si128(trainLanes(_mm256_castsi128_si256(gatherFour(c + 8)), m));
    const __m128i a0 = _mm256_castsi256_si128(a), a1 = _mm256_extracti128_si256(a, 1);
    scatterThree(c, a0);
    putCell(c[3], _mm_extract_epi32(a0, 3));
    scatterThree(c + 4, a1);
    putCell(c[7], _mm_extract_epi32(a1, 3));
    scatterThree(c + 8, b);
}

}  // namespace

// The cells of a sample in one call, so that the constants are set up once.
void spreadAvx2(const SpreadJob* jobs, int n, int dz) {
    for (int i = 0; i < n; ++i) spreadOne(jobs[i].B, jobs[i].h, jobs[i].pre, dz);
}

}  // namespace tqv::mode2
