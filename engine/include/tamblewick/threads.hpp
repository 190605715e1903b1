// The engine's own threads. There is one level of parallelism: a kernel splits a large
// call into fixed blocks of work and runs them on at most thread_limit() threads, where
// the limit follows the caller's (a process-wide cap and an optional per-thread cap, so
// that n_jobs workers each running a kernel do not oversubscribe the cores).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace tamblewick::engine {

// Number of hardware threads (at least 1).
int hardware_threads() noexcept;

// Threads the process may use at most (the cores it may run on, within the process's
// OpenMP limit), as the host tells it; 0 restores the default (all hardware threads).
void set_usable_threads(int n) noexcept;
int usable_threads() noexcept;

// Process-wide cap on engine threads; 0 restores the default (all usable threads). The
// cap in force is never above usable_threads().
void set_max_threads(int n) noexcept;
int max_threads() noexcept;

// Cap for kernels called from the current thread; 0 removes it.
void set_thread_limit(int n) noexcept;
int thread_limit_override() noexcept;

// The cap in force for the current thread: min of the process-wide and per-thread caps.
int thread_limit() noexcept;

// Threads to use for n_blocks blocks of work: the requested count (0 = as many as
// allowed), never more than the cap nor the number of blocks.
int resolve_threads(int requested, std::size_t n_blocks) noexcept;

// Runs body(block) for block in [0, n_blocks) on up to n_threads threads. Blocks are
// handed out in order; the calling thread takes part and checks for interrupts between
// its blocks. The first exception thrown by any block is rethrown after all threads stop.
void parallel_for_blocks(std::size_t n_blocks, int n_threads,
                         const std::function<void(std::size_t)>& body);

// Number of blocks of block_size items that cover n items.
constexpr std::size_t block_count(std::size_t n, std::size_t block_size) noexcept {
    return block_size == 0 ? 0 : (n + block_size - 1) / block_size;
}

// Rows per block of row-wise work, one size for every kernel. Fixed, so that block sums
// (added in block order), and hence the results, do not depend on the number of threads.
inline constexpr std::ptrdiff_t kRowBlock = 2048;

// The blocks of kRowBlock rows that cover `rows` rows: block b is [begin(b), end(b)).
struct RowBlocks {
    std::ptrdiff_t rows;
    std::size_t count;
    std::ptrdiff_t begin(std::size_t b) const noexcept {
        return static_cast<std::ptrdiff_t>(b) * kRowBlock;
    }
    std::ptrdiff_t end(std::size_t b) const noexcept {
        return std::min(rows, begin(b) + kRowBlock);
    }
    std::ptrdiff_t size(std::size_t b) const noexcept { return end(b) - begin(b); }
};

inline RowBlocks row_blocks(std::ptrdiff_t rows) noexcept {
    return {rows, block_count(static_cast<std::size_t>(rows), static_cast<std::size_t>(kRowBlock))};
}

}  // namespace tamblewick::engine
