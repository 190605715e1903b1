/*
 * Binds the mixture and NMF sensitivities and the distances to a span to Python, once for float
 * and once for double. Each wrapper views its arrays as matrices or vectors, runs the kernel
 * without the GIL and returns the results as NumPy arrays.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/mixtures.hpp"

namespace tamblewick::bindings {

namespace {

// Moves a row-major matrix into a 2-D NumPy array that owns its memory.
py::array_t<double> matrix_to_numpy(engine::RowMatrix<double>&& m) {
    // The heap object keeps the matrix alive until the capsule, set as the base of the array,
    // deletes it with the last reference. The shape is read from owned because m has already been
    // moved from.
    auto* owned = new engine::RowMatrix<double>(std::move(m));
    py::capsule free_when_done(owned,
                               [](void* p) { delete static_cast<engine::RowMatrix<double>*>(p); });
    const auto rows = static_cast<py::ssize_t>(owned->rows());
    const auto cols = static_cast<py::ssize_t>(owned->cols());
    // The strides count bytes, so a 3 by 4 matrix gets (32, 8).
    return py::array_t<double>(
        {rows, cols},
        {static_cast<py::ssize_t>(sizeof(double)) * cols, static_cast<py::ssize_t>(sizeof(double))},
        owned->data(), free_when_done);
}

template <class T>
void define(py::module_& m) {
    m.def(
        "gmm_sensitivity",
        [](const Array<T>& x, const Array<T>& centers, const Array<double>& w, int n_threads) {
            const auto xm = matrix_of(x);
            // centers must have the type of x, whereas w is float64 for either one.
            const auto cm = matrix_of(centers, "centers");
            const auto wm = vector_of(w);
            return to_numpy(
                without_gil([&] { return engine::gmm_sensitivity<T>(xm, cm, wm, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("centers").noconvert(), py::arg("w").noconvert(),
        py::arg("n_threads") = 1);
    m.def(
        "distances_to_span",
        [](const Array<T>& points, const Array<T>& directions, double norm_ord, int n_threads) {
            // p and l are the names that Python callers use for points and directions.
            const auto pm = matrix_of(points, "p");
            const auto lm = matrix_of(directions, "l");
            auto r = without_gil(
                [&] { return engine::distances_to_span<T>(pm, lm, norm_ord, n_threads); });
            // unit comes back as float64 even for float32 points, since matrix_to_numpy takes only
            // a double matrix.
            return py::make_tuple(to_numpy(std::move(r.distance)),
                                  matrix_to_numpy(std::move(r.unit)));
        },
        py::arg("p").noconvert(), py::arg("l").noconvert(), py::arg("norm_ord") = 2.0,
        py::arg("n_threads") = 1);
    m.def(
        "nmf_sensitivity",
        [](const Array<T>& x, const Array<T>& components, int n_threads) {
            const auto xm = matrix_of(x);
            const auto cm = matrix_of(components, "components");
            return to_numpy(
                without_gil([&] { return engine::nmf_sensitivity<T>(xm, cm, n_threads); }));
        },
        py::arg("x").noconvert(), py::arg("components").noconvert(), py::arg("n_threads") = 1);
}

}  // namespace

TAMBLEWICK_AREA(mixtures, "Mixture and NMF sensitivities, distances to a span of directions.") {
    define<float>(m);
    define<double>(m);
}

}  // namespace tamblewick::bindings
