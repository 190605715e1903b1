/*
 * Keeps one process-wide interrupt callback in an atomic; check_interrupt loads it once, calls it
 * if set, and throws when it returns true.
 */
#include "tamblewick/errors.hpp"

#include <atomic>

namespace tamblewick::engine {

namespace {
std::atomic<InterruptCheck> interrupt_check{nullptr};
}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept { interrupt_check.store(check); }

void check_interrupt() {
    InterruptCheck check = interrupt_check.load();
    if (check != nullptr && check()) throw Interrupted();
}

}  // namespace tamblewick::engine
