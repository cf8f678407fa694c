// The software flush to zero gives what x86's flush-to-zero mode gives:
// worked cases on and around 2^-126 (where tininess is judged after
// rounding), and random operands whose results fall near the normal range,
// compared with the processor where it has the mode.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "common/float_mode.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TQV_TEST_MXCSR 1
#endif

namespace tqv {
namespace {

enum class Op { add, sub, mul, div };

float soft(Op op, float a, float b) {
    switch (op) {
    case Op::add: return ftzAdd(a, b);
    case Op::sub: return ftzSub(a, b);
    case Op::mul: return ftzMul(a, b);
    default: return ftzDiv(a, b);
    }
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(SoftFlushToZero, WorkedCases) {
    constexpr float kMin = 0x1p-126f;
    const struct {
        Op op;
        float a, b, want;
        const char* what;
    } cases[] = {
        {Op::mul, 0x1p-63f, 0x1p-63f, kMin, "exactly 2^-126 stays"},
        {Op::mul, 0x1p-64f, 0x1p-63f, 0.0f, "exactly 2^-127 (subnormal) flushes"},
        {Op::mul, -0x1p-64f, 0x1p-63f, -0.0f, "with its sign"},
        // 2^-126 - 2^-150: subnormal arithmetic rounds it up to 2^-126 (a
        // tie, to even), but with an unbounded exponent it is a 24-bit
        // number below 2^-126: tiny, so zero.
        {Op::mul, 0x1.fffffep-1f, kMin, 0.0f, "midway below 2^-126 flushes"},
        {Op::div, 0x1.fffffep-1f, 0x1p126f, 0.0f, "the same as a quotient"},
        {Op::mul, -0x1.fffffep-1f, kMin, -0.0f, "with its sign"},
        // 2^-126 - 2^-172 rounds to 2^-126 at 24 bits: not tiny.
        {Op::mul, 0x1.fffffcp-1f, 0x1.000002p-126f, kMin, "just below 2^-126, rounding up to it, stays"},
        // Exactly 2^-126 - 2^-151, the point half-way: the tie goes to 2^-126.
        {Op::mul, 18631.0f * 0x1p-70f, 1801.0f * 0x1p-81f, kMin, "the half-way point rounds up and stays"},
        {Op::div, kMin, 0x1.000002p0f, 0.0f, "a quotient just below 2^-126 flushes"},
        {Op::sub, 0x1.000002p-126f, kMin, 0.0f, "2^-149 as a difference flushes"},
        {Op::sub, 0x1.000002p-125f, 0x1p-125f, 0.0f, "2^-148 flushes"},
        {Op::sub, 0x1p-125f, kMin, kMin, "2^-126 as a difference stays"},
        {Op::sub, 0x1p-100f, 0x1p-100f, 0.0f, "an exact zero stays +0"},
        {Op::add, -0.0f, -0.0f, -0.0f, "-0 + -0 stays -0"},
        {Op::mul, 0x1p-100f, 0x1p-100f, 0.0f, "far below the subnormals"},
        {Op::mul, 0x1p-60f, 0x1p-60f, 0x1p-120f, "normal results are untouched"},
        {Op::div, 1.0f, 3.0f, 1.0f / 3.0f, "normal results are untouched"},
        {Op::mul, 0x1p100f, 0x1p100f, INFINITY, "infinity is untouched"},
    };
    for (const auto& c : cases) EXPECT_EQ(bits(soft(c.op, c.a, c.b)), bits(c.want)) << c.what;
    EXPECT_TRUE(std::isnan(soft(Op::sub, INFINITY, INFINITY)));
}

#if TQV_TEST_MXCSR
// The operation with the processor's flush-to-zero on and denormals-are-zero
// off. The volatile accesses keep the operation between the mode changes.
float hardware(Op op, float a, float b) {
    volatile float va = a, vb = b;
    volatile float r;
    const unsigned saved = _mm_getcsr();
    _mm_setcsr((saved | 0x8000u) & ~0x0040u);
    const float x = va, y = vb;
    switch (op) {
    case Op::add: r = x + y; break;
    case Op::sub: r = x - y; break;
    case Op::mul: r = x * y; break;
    default: r = x / y; break;
    }
    _mm_setcsr(saved);
    return r;
}

// Normal operands (as every operand of the arithmetic is) with results
// within a few binades of 2^-126, on both sides; sums and differences of
// operands near it and of operands that cancel.
TEST(SoftFlushToZero, MatchesTheProcessor) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved & ~0x8040u);  // the software flush runs with the mode off
    std::mt19937 rng(17);
    // A normal float of the given exponent and either sign; half of the
    // significands near the ends of their range.
    auto normal = [&](int exponent) {
        const unsigned kind = rng() % 4;
        const std::uint32_t m = kind < 2 ? rng() & 0x7FFFFF : kind == 2 ? 0x7FFFFF - rng() % 4 : rng() % 4;
        const float x = std::bit_cast<float>(std::uint32_t(exponent + 127) << 23 | m);
        return rng() % 2 ? x : -x;
    };
    int tinyResults = 0;
    for (int i = 0; i < 400000; ++i) {
        const Op op = Op(i % 4);
        float a, b;
        if (op == Op::mul) {
            const int ea = int(rng() % 100) - 120;
            a = normal(ea), b = normal(-126 - ea + int(rng() % 5) - 3);
        } else if (op == Op::div) {
            const int eb = int(rng() % 100) - 20;
            b = normal(eb), a = normal(std::max(-126, -126 + eb + int(rng() % 5) - 3));
        } else {
            a = normal(-126 + int(rng() % 4));
            b = rng() % 2 ? normal(-126 + int(rng() % 4)) : -a * (1.0f + float(rng() % 5) * 0x1p-23f);
        }
        const float want = hardware(op, a, b), got = soft(op, a, b);
        if (std::fabs(want) < 0x1p-125f) ++tinyResults;
        ASSERT_EQ(bits(got), bits(want)) << "op " << int(op) << " " << std::hexfloat << a << " " << b;
    }
    _mm_setcsr(saved);
    EXPECT_GT(tinyResults, 10000);  // the cases do reach the boundary
}
#else
TEST(SoftFlushToZero, MatchesTheProcessor) { GTEST_SKIP() << "no flush-to-zero mode on this processor"; }
#endif

}  // namespace
}  // namespace tqv
