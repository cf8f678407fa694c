// Single-precision results below the normal range are flushed to zero while
// a decode runs; the caller's mode is restored afterwards. The predictive
// methods' arithmetic is defined with that mode.
#pragma once

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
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

}  // namespace tqv
