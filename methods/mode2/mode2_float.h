// The float arithmetic of the mode-2 method: IEEE single precision, rounded
// to nearest, results below the normal range flushed to zero (x86's
// flush-to-zero with denormals-are-zero off, common/float_mode.h), and no
// contraction into fused multiply-adds. Real is one such number and Real4
// four of them, each lane an operation of its own, so that a lane gives
// exactly what the same operation on one Real gives.
//
// Where the target has a flush-to-zero mode, the decode switches it on and
// Real is a float. With TQV_SOFT_FTZ (targets without the mode, and the
// test build that checks them on x86 with the mode off) Real and Real4 are
// wrappers whose every operation flushes its result in software, with the
// same results.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/float_mode.h"

namespace tqv::mode2 {

using Float4 = float __attribute__((vector_size(16)));

#if !defined(TQV_SOFT_FTZ)

using Real = float;
using Real4 = Float4;

inline float valueOf(Real x) { return x; }
inline Real laneOf(Real4 v, int i) { return v[i]; }
inline Real4 load4(const Real* p) {
    Real4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(Real* p, Real4 v) { std::memcpy(p, &v, sizeof v); }
inline Real4 splat4(Real x) { return Real4{x, x, x, x}; }

#else

struct Real {
    float v;
    Real() = default;
    constexpr Real(float x) : v(x) {}
};
static_assert(sizeof(Real) == sizeof(float));

inline Real operator+(Real a, Real b) { return ftzAdd(a.v, b.v); }
inline Real operator-(Real a, Real b) { return ftzSub(a.v, b.v); }
inline Real operator*(Real a, Real b) { return ftzMul(a.v, b.v); }
inline Real operator/(Real a, Real b) { return ftzDiv(a.v, b.v); }
inline bool operator<(Real a, Real b) { return a.v < b.v; }
inline bool operator>(Real a, Real b) { return a.v > b.v; }
inline bool operator<=(Real a, Real b) { return a.v <= b.v; }
inline bool operator>=(Real a, Real b) { return a.v >= b.v; }
inline float valueOf(Real x) { return x.v; }

struct Real4 {
    Float4 v;
};

namespace detail {
using Bits4 = std::int32_t __attribute__((vector_size(16)));
// Any lane above zero and on or below 2^-126 in magnitude: then every lane
// goes through the scalar flush (the others come out as they are).
inline bool anyTiny(Float4 r) {
    Bits4 b;
    std::memcpy(&b, &r, sizeof b);
    const Bits4 m = b & 0x7FFFFFFF;
    const Bits4 tiny = (m != 0) & (m <= 0x00800000);
    return (tiny[0] | tiny[1] | tiny[2] | tiny[3]) != 0;
}
template <class Op>
inline Real4 lanewise(Float4 r, Float4 a, Float4 b, Op op) {
    if (anyTiny(r))
        for (int i = 0; i < 4; ++i) r[i] = op(a[i], b[i]);
    return {r};
}
}  // namespace detail

inline Real4 operator+(Real4 a, Real4 b) { return detail::lanewise(a.v + b.v, a.v, b.v, ftzAdd); }
inline Real4 operator-(Real4 a, Real4 b) { return detail::lanewise(a.v - b.v, a.v, b.v, ftzSub); }
inline Real4 operator*(Real4 a, Real4 b) { return detail::lanewise(a.v * b.v, a.v, b.v, ftzMul); }
inline Real4 operator/(Real4 a, Real4 b) { return detail::lanewise(a.v / b.v, a.v, b.v, ftzDiv); }

inline Real laneOf(Real4 x, int i) { return x.v[i]; }
inline Real4 load4(const Real* p) {
    Real4 x;
    std::memcpy(&x.v, p, sizeof x.v);
    return x;
}
inline void store4(Real* p, Real4 x) { std::memcpy(p, &x.v, sizeof x.v); }
inline Real4 splat4(Real x) { return {Float4{x.v, x.v, x.v, x.v}}; }

#endif

}  // namespace tqv::mode2
