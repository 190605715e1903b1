/*
 * Exposes the engine's thread limits to Python as plain setters and getters, with both
 * process-wide and per-thread caps.
 */
#include "bindings.hpp"
#include "tamblewick/threads.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(runtime, "Thread limits of the engine.") {
    // Bound by address, so pybind11 reads the argument and return types from the C++ signature,
    // and the call runs with the GIL held, unlike bindings that use without_gil.
    m.def("hardware_threads", &engine::hardware_threads);
    m.def("set_usable_threads", &engine::set_usable_threads, py::arg("n"),
          "Threads the process may use at most; 0 restores the default.");
    m.def("usable_threads", &engine::usable_threads);
    m.def("set_max_threads", &engine::set_max_threads, py::arg("n"),
          "Process-wide cap on engine threads; 0 restores the default.");
    m.def("max_threads", &engine::max_threads);
    m.def("set_thread_limit", &engine::set_thread_limit, py::arg("n"),
          "Cap for kernels called from the current thread; 0 removes it.");
    m.def("thread_limit_override", &engine::thread_limit_override);
    m.def("thread_limit", &engine::thread_limit);
}

}  // namespace tamblewick::bindings
