// Exception types of the engine. The binding layer maps each to the Python
// exception of the same name, so a message thrown here reaches the caller unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace tamblewick::engine {

class ValueError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

class TypeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

class IndexError : public std::out_of_range {
  public:
    using std::out_of_range::out_of_range;
};

class RuntimeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class NotImplementedError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Thrown when the host reports a pending interrupt (Ctrl-C) between blocks of work.
// The binding layer leaves the host's own KeyboardInterrupt in place.
class Interrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "interrupted"; }
};

// Checks that a caller-supplied condition holds; never an assert, since a caller can break it.
template <class Error = ValueError>
inline void require(bool condition, const std::string& message) {
    if (!condition) throw Error(message);
}

// A literal message becomes a string only on failure: checks run once per row.
template <class Error = ValueError>
inline void require(bool condition, const char* message) {
    if (!condition) [[unlikely]]
        throw Error(message);
}

// The host installs a function that reports a pending interrupt; the engine itself
// knows nothing about Python. Without one, work is never interrupted.
using InterruptCheck = bool (*)();
void set_interrupt_check(InterruptCheck check) noexcept;

// Throws Interrupted if the host reports a pending interrupt. Long kernels call it
// between blocks of work, from the thread that called into the engine.
void check_interrupt();

}  // namespace tamblewick::engine
