// Checks of the core's own invariants: what its callers and its own code
// guarantee, never what the bytes of an archive say. Those bytes are checked
// in every build and refused with a tqv::Error; these checks run in debug
// builds (NDEBUG not defined) and are compiled out of release ones.
#pragma once

#include <stdexcept>
#include <string>

#if defined(NDEBUG)
#define TQV_ASSERT(condition) ((void)sizeof((condition) ? 1 : 0))
#else
#define TQV_ASSERT(condition) ((condition) ? (void)0 : ::tqv::internalCheckFailed(#condition, __FILE__, __LINE__))
#endif

namespace tqv {

// A broken invariant is a fault of the program, not of its input: it travels
// as a std::logic_error, which no handler of tqv::Error takes for a bad file.
[[noreturn]] inline void internalCheckFailed(const char* condition, const char* file, int line) {
    throw std::logic_error(std::string(file) + ":" + std::to_string(line) + ": internal check failed: " + condition);
}

}  // namespace tqv
