/*
 * Checks how thread counts are limited and how blocks of work are run, including errors and
 * interruption. The caps and the interrupt check outlive a single call, so the tests that set them
 * put them back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/threads.hpp"

using namespace tamblewick::engine;

TEST(Threads, LimitsCombineProcessAndThreadCaps) {
    set_max_threads(6);
    EXPECT_EQ(thread_limit(), 6);
    set_thread_limit(2);
    EXPECT_EQ(thread_limit(), 2);
    EXPECT_EQ(resolve_threads(0, 100), 2);
    // The result is the smallest of the request, the caps and the number of work items; a request
    // of 0 leaves it to the caps.
    EXPECT_EQ(resolve_threads(8, 100), 2);
    std::thread other([] { EXPECT_EQ(thread_limit(), 6); });  // the cap is per thread
    other.join();
    set_thread_limit(0);
    EXPECT_EQ(resolve_threads(4, 100), 4);
    EXPECT_EQ(resolve_threads(4, 3), 3);
    // Even with no work the count is at least 1.
    EXPECT_EQ(resolve_threads(4, 0), 1);
    set_max_threads(0);
    EXPECT_EQ(max_threads(), hardware_threads());
}

TEST(Threads, EveryBlockRunsOnce) {
    for (int threads : {1, 3, 8}) {
        std::vector<std::atomic<int>> hits(1000);
        parallel_for_blocks(hits.size(), threads, [&](std::size_t b) { ++hits[b]; });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    }
}

TEST(Threads, FirstErrorIsRethrown) {
    EXPECT_THROW(parallel_for_blocks(100, 4,
                                     [](std::size_t b) {
                                         if (b == 37) throw ValueError("bad block");
                                     }),
                 ValueError);
}

namespace {
std::atomic<int> checks{0};
bool interrupt_after_three() { return ++checks > 3; }
}  // namespace

TEST(Threads, InterruptStopsBetweenBlocks) {
    set_interrupt_check(&interrupt_after_three);
    std::atomic<int> done{0};
    EXPECT_THROW(parallel_for_blocks(1000, 1, [&](std::size_t) { ++done; }), Interrupted);
    // The check runs before each block: calls one to three return false, the fourth stops the
    // loop, so three blocks are done.
    EXPECT_EQ(done.load(), 3);
    // The counter stays above 3, so a check left in place would interrupt later parallel loops at
    // once.
    set_interrupt_check(nullptr);
}
