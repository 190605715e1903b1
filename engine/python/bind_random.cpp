/*
 * Binds the seeded draw kernels to Python, running each with the GIL released and handing its
 * result to a NumPy array that owns the memory.
 */
#include "bindings.hpp"
#include "tamblewick/random.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(random, "Seeded random draws, identical on every machine and thread count.") {
    m.attr("BLOCK") = engine::kRandomBlock;
    m.def(
        "uniform",
        [](uint64_t seed, std::size_t n, int n_threads) {
            // without_gil has the lock back before it returns, so to_numpy may create Python
            // objects.
            return to_numpy(without_gil([&] { return engine::uniform(seed, n, n_threads); }));
        },
        py::arg("seed"), py::arg("n"), py::arg("n_threads") = 1);
    m.def(
        "normal",
        [](uint64_t seed, std::size_t n, int n_threads) {
            return to_numpy(without_gil([&] { return engine::normal(seed, n, n_threads); }));
        },
        py::arg("seed"), py::arg("n"), py::arg("n_threads") = 1);
    m.def(
        "weighted_choice",
        [](uint64_t seed, const Array<double>& weights, std::size_t k, bool replace,
           int n_threads) {
            // span_of flattens whatever shape it gets, so a 2-dimensional array must be turned
            // away before it.
            engine::require(weights.ndim() == 1, "weights must be a 1-dimensional array");
            const auto w = span_of(weights);
            return to_numpy(without_gil(
                [&] { return engine::weighted_choice(seed, w, k, replace, n_threads); }));
        },
        py::arg("seed"), py::arg("weights").noconvert(), py::arg("k"), py::arg("replace"),
        py::arg("n_threads") = 1);
}

}  // namespace tamblewick::bindings
