// The library's threads: one rule for how many, one set of workers that the
// parallel loop and the extraction pipeline both run on. Nothing is kept
// between uses.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tqv {

// Threads to use for `jobs` pieces of work when `requested` are asked for
// (0: one per core): never more than the pieces, at least one.
unsigned workerCount(unsigned requested, std::size_t jobs);

// Threads that each run one function until it returns, joined at the latest
// when the set is destroyed.
class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { join(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts up to `count` threads running fn and says how many started:
    // threads the system refuses leave the work to the ones there.
    std::size_t start(std::size_t count, const std::function<void()>& fn);
    void join();
    bool empty() const { return threads_.empty(); }

private:
    std::vector<std::thread> threads_;
};

// Runs fn(i) for i in [0, n) on up to `threads` threads (0: one per core),
// the calling thread one of them. An exception that escapes fn (an
// allocation that fails, say) stops the handing out of work and is thrown
// again on the calling thread once every worker has ended, as the loop on
// one thread would throw it.
void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn);

}  // namespace tqv
