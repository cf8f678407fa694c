// Work on the images of an archive in parallel within one memory budget:
// job i runs on a worker thread once it holds cost(i) bytes of a budget
// shared by every job (at most the whole budget, so that a job larger than it
// runs alone), and its result is handed on, in order of i, on the calling
// thread. Jobs take the budget in order of i and give it back once their
// result has been handed on, so the jobs in flight together (running, or done
// and waiting their turn) never hold more than the budget, and the job handed
// on next never waits for one after it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tqv::tool {

// Runs work(i) for i in [0, count) on up to `threads` threads (0: all cores)
// and gives each result to deliver(i, result) in order of i, until deliver
// returns false. An exception thrown by a job (a failed allocation, say) or
// by deliver is thrown again here once the workers have stopped, at the
// point the job's result would have been handed on.
template <class Result>
void runInOrder(std::size_t count, unsigned threads, std::uint64_t budget,
                const std::function<std::uint64_t(std::size_t)>& cost, const std::function<Result(std::size_t)>& work,
                const std::function<bool(std::size_t, Result&)>& deliver) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = unsigned(std::min<std::size_t>(threads, std::max<std::size_t>(count, 1)));
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            Result r = work(i);
            if (!deliver(i, r)) return;
        }
        return;
    }
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr error;
        std::uint64_t held = 0;
        bool done = false;
    };
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t claimed = 0, delivered = 0;
    std::uint64_t used = 0;
    bool stop = false;
    // Results waiting their turn are bounded too, beside the budget.
    const std::size_t window = 2 * std::size_t(threads);

    const auto worker = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::uint64_t want = 0;
            changed.wait(lock, [&] {
                if (stop || claimed >= count) return true;
                if (claimed >= delivered + window) return false;
                want = std::min(cost(claimed), budget);
                return used == 0 || used + want <= budget;
            });
            if (stop || claimed >= count) return;
            const std::size_t i = claimed++;
            used += want;
            slots[i].held = want;
            lock.unlock();
            std::optional<Result> r;
            std::exception_ptr error;
            try {
                r.emplace(work(i));
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            slots[i].result = std::move(r);
            slots[i].error = error;
            slots[i].done = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    const auto finish = [&] {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stop = true;
        }
        changed.notify_all();
        for (auto& t : pool) t.join();
        pool.clear();
    };
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones there do all the work.
        if (pool.empty()) throw;
    }
    try {
        for (std::size_t i = 0; i < count; ++i) {
            Slot s;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return slots[i].done; });
                s = std::move(slots[i]);
                slots[i] = Slot{};
            }
            if (s.error) std::rethrow_exception(s.error);
            const bool more = deliver(i, *s.result);
            {
                std::lock_guard<std::mutex> hold(mutex);
                used -= s.held;
                delivered = i + 1;
            }
            changed.notify_all();
            if (!more) break;
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace tqv::tool
