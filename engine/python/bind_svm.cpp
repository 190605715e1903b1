/*
 * Binds the SVM objective, its gradient and the per-row bound. problem_kernel builds the shared
 * wrapper that maps the arrays, checks their dimensions and calls a kernel without the GIL; the
 * objective registers that wrapper as it is, while the gradient calls it and moves the vector it
 * returns into a NumPy array. The bound is instantiated for float and double rows, the other two
 * take float64 alone.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/svm.hpp"

namespace tamblewick::bindings {

namespace {

template <class T>
void define_bound(py::module_& m) {
    m.def(
        "analytical_bound",
        [](const Array<T>& x, const Array<double>& centers, const Array<double>& u,
           double w_sum_all, double opt, int n_threads) {
            const auto xm = matrix_of(x);
            // centers and u are double whatever the type of x; a wrong shape of u is reported
            // under the name weights.
            const engine::MatrixRef<double> cm(matrix_of(centers, "centers"));
            const engine::VectorRef<double> um(vector_of(u, "weights"));
            auto r = without_gil([&] {
                return engine::svm_analytical_bound<T>(xm, cm, um, w_sum_all, opt, n_threads);
            });
            return py::make_tuple(to_numpy(std::move(r.bounds)), to_numpy(std::move(r.labels)));
        },
        py::arg("x").noconvert(), py::arg("centers").noconvert(), py::arg("u").noconvert(),
        py::arg("w_sum_all"), py::arg("opt"), py::arg("n_threads") = 1,
        "Nearest-centre assignment and the per-row bound of a class: (bounds, labels).");
}

// The objective and its gradient share their arguments.
template <class Kernel>
auto problem_kernel(Kernel kernel) {
    // kernel is captured by value because the returned lambda outlives this function's parameter.
    return [kernel](const Array<double>& x, const Array<double>& y, const Array<double>& u,
                    const Array<double>& w, double b, double w_sum, double c, int n_threads) {
        const engine::MatrixRef<double> xm(matrix_of(x));
        const engine::VectorRef<double> ym(vector_of(y, "y"));
        const engine::VectorRef<double> um(vector_of(u, "weights"));
        const engine::VectorRef<double> wm(vector_of(w, "w_opt"));
        // Returned as the kernel gives it, with no to_numpy, so the gradient binding has to
        // convert its vector itself.
        return without_gil([&] { return kernel(xm, ym, um, wm, b, w_sum, c, n_threads); });
    };
}

}  // namespace

TAMBLEWICK_AREA(svm, "Objective, gradient and per-row bound of SVM coresets.") {
    m.def("objective", problem_kernel(&engine::svm_objective), py::arg("x").noconvert(),
          py::arg("y").noconvert(), py::arg("u").noconvert(), py::arg("w").noconvert(),
          py::arg("b"), py::arg("w_sum"), py::arg("c"), py::arg("n_threads") = 1,
          "(U / w_sum) 0.5 ||w||^2 + c sum_i u_i max(0, 1 - y_i (x_i . w + b)).");
    m.def(
        "gradient",
        [](const Array<double>& x, const Array<double>& y, const Array<double>& u,
           const Array<double>& w, double b, double w_sum, double c, int n_threads) {
            // The wrapper has taken the GIL back when it returns, so the array can be built here.
            return to_numpy(
                problem_kernel(&engine::svm_gradient)(x, y, u, w, b, w_sum, c, n_threads));
        },
        py::arg("x").noconvert(), py::arg("y").noconvert(), py::arg("u").noconvert(),
        py::arg("w").noconvert(), py::arg("b"), py::arg("w_sum"), py::arg("c"),
        py::arg("n_threads") = 1, "The objective's gradient in w, then its derivative in b.");
    define_bound<float>(m);
    define_bound<double>(m);
}

}  // namespace tamblewick::bindings
