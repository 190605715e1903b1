/*
 * Exposes weighted k-means++ seeding to Python as one overload per element type, with the engine
 * call running outside the GIL.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/clustering.hpp"

namespace tamblewick::bindings {

namespace {

template <class T>
void define_seeding(py::module_& m) {
    // The dtype of x picks the overload: noconvert refuses a cast, so float32 rows reach the float
    // kernel and float64 rows the double one. w is float64 for both, and None becomes an empty
    // optional.
    m.def(
        "kmeans_plusplus",
        [](uint64_t seed, const Array<T>& x, const std::optional<Array<double>>& w, int64_t k,
           int64_t n_local_trials, bool squared, int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = optional_vector(w);
            return to_numpy(without_gil([&] {
                return engine::kmeans_plusplus<T>(seed, xm, wm, k, n_local_trials, squared,
                                                  n_threads);
            }));
        },
        py::arg("seed"), py::arg("x").noconvert(), py::arg("w").noconvert() = py::none(),
        py::arg("k"), py::arg("n_local_trials"), py::arg("squared") = true,
        py::arg("n_threads") = 1);
}

}  // namespace

TAMBLEWICK_AREA(clustering, "Weighted k-means++ seeding and other clustering kernels.") {
    define_seeding<float>(m);
    define_seeding<double>(m);
}

}  // namespace tamblewick::bindings
