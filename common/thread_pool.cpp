/*
 * Shares indexed jobs among the caller and a set of worker threads through one atomic counter.
 * WorkerThreads owns the threads; parallelFor asks it for one fewer than the worker count, works
 * itself, joins, then rethrows the first recorded exception.
 */
#include "common/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>

namespace tqv {

unsigned workerCount(unsigned requested, std::size_t jobs) {
    const unsigned n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::min<std::size_t>(n, std::max<std::size_t>(jobs, 1)));
}

std::size_t WorkerThreads::start(std::size_t count, const std::function<void()>& fn) {
    std::size_t started = 0;
    try {
        // Counts a thread only once it exists, so a refusal part-way leaves the number really
        // running.
        for (; started < count; ++started) threads_.emplace_back(fn);
    } catch (const std::system_error&) {
    }
    return started;
}

void WorkerThreads::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // Emptying the list makes empty() true again and turns a later join, such as the destructor's,
    // into a no-op.
    threads_.clear();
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
    const auto worker = [&] {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            next.store(n);
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    // Declared after the state the workers refer to, so its destructor joins them before that
    // state goes away, even if start throws.
    WorkerThreads pool;
    pool.start(threads - 1, worker);
    worker();
    pool.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tqv
