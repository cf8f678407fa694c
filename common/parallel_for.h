// Work shared out over threads: one rule for how many, one loop that hands
// out the work. Nothing is kept between calls.
#pragma once

#include <cstddef>
#include <functional>

namespace tqv {

// Threads to use for `jobs` pieces of work when `requested` are asked for
// (0: one per core): never more than the pieces, at least one.
unsigned workerCount(unsigned requested, std::size_t jobs);

// Runs fn(i) for i in [0, n) on up to `threads` threads (0: one per core),
// the calling thread one of them. An exception that escapes fn (an
// allocation that fails, say) stops the handing out of work and is thrown
// again on the calling thread once every worker has ended, as the loop on
// one thread would throw it. Threads the system refuses leave the work to
// the ones there.
void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn);

}  // namespace tqv
