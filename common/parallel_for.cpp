/*
 * Runs indexed jobs on the calling thread and on helper threads that draw indices from one shared
 * atomic counter, so faster workers take more of them; the first exception recorded is rethrown
 * after the helpers have been joined.
 */
#include "common/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tqv {

unsigned workerCount(unsigned requested, std::size_t jobs) {
    const unsigned n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::min<std::size_t>(n, std::max<std::size_t>(jobs, 1)));
}

void parallelFor(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn) {
    threads = workerCount(threads, n);
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    std::vector<std::thread> pool;
    const auto worker = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            // Moves the counter to the end so that no further index is handed out; calls already
            // running still finish.
            next.store(n);
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones there do all the work.
    }
    // The caller draws indices too, so the work gets done even if no helper started.
    worker();
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tqv
