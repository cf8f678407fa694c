// Single-precision results below the normal range are flushed to zero while
// a decode runs; the caller's mode is restored afterwards. The predictive
// methods' arithmetic is defined with that mode: x86's flush-to-zero with
// denormals-are-zero off.
//
// Targets without such a mode (WebAssembly) build with TQV_SOFT_FTZ: the
// scope then leaves the mode alone, and the arithmetic flushes its results
// itself through ftzAdd, ftzSub, ftzMul and ftzDiv, which give what x86
// gives. They are defined in every build, so that they can be checked
// against the hardware.
#pragma once

#include <cmath>

#if (defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)) && !defined(TQV_SOFT_FTZ)
#include <xmmintrin.h>
#define TQV_HAVE_MXCSR 1
#endif

namespace tqv {

class FlushToZeroScope {
public:
    FlushToZeroScope() {
#ifdef TQV_HAVE_MXCSR
        saved_ = _mm_getcsr();
        _mm_setcsr((saved_ | 0x8000u) & ~0x0040u);  // FTZ on, DAZ off
#endif
    }
    ~FlushToZeroScope() {
#ifdef TQV_HAVE_MXCSR
        _mm_setcsr(saved_);
#endif
    }
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

private:
    [[maybe_unused]] unsigned saved_ = 0;  // the caller's mode, where the target has one
};

// Switches flush-to-zero on for the calling thread for good (program start-up).
inline void enableFlushToZero() {
#ifdef TQV_HAVE_MXCSR
    _mm_setcsr(_mm_getcsr() | 0x8000u);
#endif
}

// ---- Flush-to-zero in software -----------------------------------------------
//
// x86 judges a result tiny after rounding: when its exact value, rounded to
// 24 bits with an unbounded exponent, is below 2^-126 in magnitude (and not
// zero), the result is a zero of its sign. That is every result that IEEE
// arithmetic (with subnormals) makes subnormal, and some that it rounds up
// to 2^-126 exactly: those whose exact magnitude lies below 2^-126 - 2^-151,
// the point half-way between 2^-126 and the largest 24-bit number under it.
// Only results on +-2^-126 need the exact value to tell, which a double
// computation gives: exactly for sums, differences and products of two
// floats there, and on the right side of that point for quotients (a float
// quotient is never that point, nor nearer to it than 2^-175).

inline constexpr float kMinNormalFloat = 0x1p-126f;
inline constexpr double kTinyBelow = 0x1.ffffffp-127;  // 2^-126 - 2^-151

// r, the IEEE result of an operation whose exact value `exact()` gives in
// double precision, as flush-to-zero leaves it.
template <class Exact>
inline float flushTiny(float r, Exact exact) {
    const float m = std::fabs(r);
    if (!(m <= kMinNormalFloat)) return r;  // normal, infinite or NaN
    if (m < kMinNormalFloat) return std::copysign(0.0f, r);
    return std::fabs(exact()) < kTinyBelow ? std::copysign(0.0f, r) : r;
}

inline float ftzAdd(float a, float b) {
    return flushTiny(a + b, [=] { return double(a) + double(b); });
}
inline float ftzSub(float a, float b) {
    return flushTiny(a - b, [=] { return double(a) - double(b); });
}
inline float ftzMul(float a, float b) {
    return flushTiny(a * b, [=] { return double(a) * double(b); });
}
inline float ftzDiv(float a, float b) {
    return flushTiny(a / b, [=] { return double(a) / double(b); });
}

}  // namespace tqv
