// Which instruction sets the hot loops' kernels are built for.
//
// Every hot loop with vector instructions has a portable kernel and, beside
// it, its vector versions in files of their own (NAME_kernels_sse2.h,
// NAME_kernels_avx2.cpp); each method's NAME_kernels.h picks the set its
// loops call. SSE2 is part of every x86-64 processor: its kernels are small
// and inlined into the per-sample loops, so they are chosen when the program
// is compiled. Kernels of later instruction sets (AVX2) are compiled with
// their own file's flags and chosen once per decode, from what the processor
// reports when the coder context is made; no per-sample test. Both sets give
// the same bytes.
//
// TQV_PORTABLE_KERNELS (the CMake option of that name) builds the portable
// kernels alone, as a target without those instruction sets would.
#pragma once

#if defined(__SSE2__) && !defined(TQV_PORTABLE_KERNELS)
#define TQV_KERNELS_SSE2 1
#else
#define TQV_KERNELS_SSE2 0
#endif

// Set by the build where the AVX2 kernel files are compiled in.
#if !defined(TQV_KERNELS_AVX2)
#define TQV_KERNELS_AVX2 0
#endif

namespace tqv {

// The instruction sets beyond the compiled-in ones that a decode may use.
struct CpuFeatures {
    bool avx2 = false;

    // What this processor (and its operating system) supports, as far as
    // this build has kernels for it.
    static CpuFeatures detect() {
        CpuFeatures f;
#if TQV_KERNELS_AVX2
        f.avx2 = __builtin_cpu_supports("avx2");
#endif
        return f;
    }
    // The portable kernels only.
    static CpuFeatures none() { return CpuFeatures{}; }
};

}  // namespace tqv
