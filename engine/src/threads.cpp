/*
 * Combines several thread limits and runs numbered blocks of work on short-lived threads. A
 * request is cut to the smallest limit in force and to the number of blocks; the calling thread
 * then works beside the ones it starts.
 */
#include "tamblewick/threads.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "tamblewick/errors.hpp"

namespace tamblewick::engine {

namespace {
// In all three settings 0 means that no cap is set.
std::atomic<int> process_cap{0};
std::atomic<int> usable_cap{0};
// Applies to the calling thread alone; a newly started worker begins with 0.
thread_local int thread_cap = 0;
}  // namespace

int hardware_threads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown.
    return n == 0 ? 1 : static_cast<int>(n);
}

void set_usable_threads(int n) noexcept { usable_cap.store(std::max(n, 0)); }

int usable_threads() noexcept {
    const int cap = usable_cap.load();
    return cap > 0 ? cap : hardware_threads();
}

void set_max_threads(int n) noexcept { process_cap.store(std::max(n, 0)); }

int max_threads() noexcept {
    const int cap = process_cap.load();
    const int usable = usable_threads();
    return cap > 0 ? std::min(cap, usable) : usable;
}

void set_thread_limit(int n) noexcept { thread_cap = std::max(n, 0); }

int thread_limit_override() noexcept { return thread_cap; }

int thread_limit() noexcept {
    const int cap = max_threads();
    return thread_cap > 0 ? std::min(cap, thread_cap) : cap;
}

int resolve_threads(int requested, std::size_t n_blocks) noexcept {
    // With a limit of 8, a request of 0 and 3 blocks, the result is 3.
    int n = requested > 0 ? std::min(requested, thread_limit()) : thread_limit();
    if (n_blocks < static_cast<std::size_t>(n))
        n = static_cast<int>(std::max<std::size_t>(n_blocks, 1));
    return std::max(n, 1);
}

void parallel_for_blocks(std::size_t n_blocks, int n_threads,
                         const std::function<void(std::size_t)>& body) {
    n_threads = resolve_threads(n_threads, n_blocks);
    if (n_threads <= 1) {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            check_interrupt();
            body(b);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto record = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        // Later errors are dropped.
        if (!first_error) first_error = e;
        stop.store(true);
    };
    auto worker = [&](bool caller) {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                // Only the caller polls for interrupts; a throw here stops the others through
                // record.
                if (caller) check_interrupt();
                // Hands each block to exactly one worker.
                const std::size_t b = next.fetch_add(1);
                if (b >= n_blocks) break;
                body(b);
            }
        } catch (...) {
            record(std::current_exception());
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(n_threads - 1));
    for (int t = 1; t < n_threads; ++t) pool.emplace_back(worker, false);
    worker(true);
    // Workers hold references to the locals above, so all must finish before an error leaves the
    // function.
    for (auto& th : pool) th.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tamblewick::engine
