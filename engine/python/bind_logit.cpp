/*
 * Binds the unified sensitivity kernels to Python in dense, narrowed and CSR form, along with an
 * estimate from ready-made factors, a count sketch and the union of a stack. The three sensitivity
 * forms build their options in options_of and return through to_python, so they take the same
 * settings and give back the same kind of tuple. The matrices in that tuple are converted by
 * pybind11/eigen.h, while the sensitivities go through to_numpy.
 */
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/logit.hpp"

namespace tamblewick::bindings {

namespace {

using engine::RowMatrix;

// The struct is filled by position, so the order here must follow its declaration. svm,
// return_info and promote_on_overflow are neighbouring bools, and swapping two of them would still
// compile.
engine::UnifiedOptions options_of(int64_t n_components, double reg_lambda, bool svm,
                                  bool return_info, bool promote_on_overflow, int n_threads) {
    return {n_components, reg_lambda, svm, return_info, promote_on_overflow, n_threads};
}

// (sensitivities, [(D, D_inv, promoted) per class]).
py::tuple to_python(engine::UnifiedResult&& r) {
    py::list classes;
    for (auto& c : r.classes) {
        // Each RowMatrix<double> is a temporary that pybind11 moves into an array owning its
        // memory, so the tuple keeps no reference into r, which is gone once the call ends.
        classes.append(
            py::make_tuple(RowMatrix<double>(c.d), RowMatrix<double>(c.d_inv), c.promoted));
    }
    return py::make_tuple(to_numpy(std::move(r.sensitivities)), classes);
}

// T is the working type, S the type the rows are stored in.
template <class T, class S, class Kernel>
void define_unified(py::module_& m, const char* name, Kernel kernel) {
    // kernel is captured by value because the bound function lives on in the module after
    // define_unified has returned; a reference would dangle.
    m.def(
        name,
        [kernel](const Array<S>& x, const Array<int64_t>& codes, int64_t n_classes,
                 const Array<T>& w, int64_t n_components, double reg_lambda, bool svm,
                 bool return_info, bool promote_on_overflow, int n_threads) {
            const auto xm = matrix_of(x);
            // w follows the working type and x the storage type, so the narrowed form takes
            // float64 rows together with float32 weights.
            const auto wm = vector_of(w);
            const auto opt = options_of(n_components, reg_lambda, svm, return_info,
                                        promote_on_overflow, n_threads);
            auto r = without_gil([&] { return kernel(xm, span_of(codes), n_classes, wm, opt); });
            return to_python(std::move(r));
        },
        py::arg("x").noconvert(), py::arg("codes").noconvert(), py::arg("n_classes"),
        py::arg("w").noconvert(), py::arg("n_components") = -1, py::arg("reg_lambda") = 1.0,
        py::arg("svm") = false, py::arg("return_info") = false,
        py::arg("promote_on_overflow") = false, py::arg("n_threads") = 1);
}

template <class T>
void define_dense(py::module_& m) {
    // The lambda selects the dense kernel; the same name with an index type as second template
    // argument is the CSR one.
    define_unified<T, T>(
        m, "unified_sensitivity",
        [](const engine::MatrixRef<T>& x, std::span<const int64_t> codes, int64_t n_classes,
           const engine::VectorRef<T>& w, const engine::UnifiedOptions& opt) {
            return engine::unified_sensitivity<T>(x, codes, n_classes, w, opt);
        });
    m.def(
        "unified_estimate",
        [](const Array<T>& x, const Array<int64_t>& codes, const Array<T>& w,
           const std::vector<Array<T>>& d_inv, const Array<double>& w_sums, double reg_lambda,
           int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = vector_of(w);
            // Holds one entry per matrix of d_inv, in the order of the list. Unlike the array
            // arguments, d_inv has no noconvert mark, so pybind11 may try to convert matrices that
            // do not match.
            std::vector<engine::MatrixRef<T>> factors;
            for (const auto& f : d_inv) factors.emplace_back(matrix_of(f, "D_inv"));
            return to_numpy(without_gil([&] {
                return engine::unified_estimate<T>(xm, span_of(codes), wm, factors, span_of(w_sums),
                                                   reg_lambda, n_threads);
            }));
        },
        py::arg("x").noconvert(), py::arg("codes").noconvert(), py::arg("w").noconvert(),
        py::arg("d_inv"), py::arg("w_sums").noconvert(), py::arg("reg_lambda") = 1.0,
        py::arg("n_threads") = 1);
    m.def(
        "count_sketch",
        [](const Array<T>& x, const Array<int64_t>& buckets, const Array<double>& signs,
           int64_t sketch_size) {
            const auto xm = matrix_of(x);
            // There is no to_numpy here: pybind11 converts the returned value itself, once the GIL
            // is held again.
            return without_gil([&] {
                return engine::count_sketch<T>(xm, span_of(buckets), span_of(signs), sketch_size);
            });
        },
        py::arg("x").noconvert(), py::arg("buckets").noconvert(), py::arg("signs").noconvert(),
        py::arg("sketch_size"));
}

template <class T, class Index>
void define_csr(py::module_& m) {
    // A CSR matrix arrives as three arrays and a shape, which define_unified cannot take, so this
    // wrapper stands apart. Its arguments from codes onwards repeat those of define_unified,
    // defaults included, and a change to one belongs in the other.
    m.def(
        "unified_sensitivity_csr",
        [](const Array<T>& data, const Array<Index>& indices, const Array<int64_t>& indptr,
           int64_t rows, int64_t cols, const Array<int64_t>& codes, int64_t n_classes,
           const Array<T>& w, int64_t n_components, double reg_lambda, bool svm, bool return_info,
           bool promote_on_overflow, int n_threads) {
            const auto view = csr_of<T, Index>(data, indices, indptr, rows, cols);
            const auto wm = vector_of(w);
            const auto opt = options_of(n_components, reg_lambda, svm, return_info,
                                        promote_on_overflow, n_threads);
            auto r = without_gil([&] {
                return engine::unified_sensitivity<T, Index>(view, span_of(codes), n_classes, wm,
                                                             opt);
            });
            return to_python(std::move(r));
        },
        py::arg("data").noconvert(), py::arg("indices").noconvert(), py::arg("indptr").noconvert(),
        py::arg("rows"), py::arg("cols"), py::arg("codes").noconvert(), py::arg("n_classes"),
        py::arg("w").noconvert(), py::arg("n_components") = -1, py::arg("reg_lambda") = 1.0,
        py::arg("svm") = false, py::arg("return_info") = false,
        py::arg("promote_on_overflow") = false, py::arg("n_threads") = 1);
}

}  // namespace

TAMBLEWICK_AREA(logit, "Unified and logit sensitivities of logistic-regression coresets.") {
    for_each_float([&]<class T>() { define_dense<T>(m); });
    // The narrowed kernel has fixed types, so its address can be passed directly where
    // define_dense uses a lambda.
    define_unified<float, double>(m, "unified_sensitivity_narrowed",
                                  &engine::unified_sensitivity_narrowed);
    for_each_csr([&]<class T, class Index>() { define_csr<T, Index>(m); });
    // Takes float64 input alone and is therefore registered once. The default epsilon equals
    // 2^-52, the gap between 1.0 and the next larger double.
    m.def(
        "unified_union",
        [](const Array<double>& stack, int64_t max_components, double epsilon) {
            const auto sm = matrix_of(stack, "stack");
            auto f =
                without_gil([&] { return engine::unified_union(sm, max_components, epsilon); });
            return py::make_tuple(RowMatrix<double>(f.d), RowMatrix<double>(f.d_inv));
        },
        py::arg("stack").noconvert(), py::arg("max_components") = -1,
        py::arg("epsilon") = 2.220446049250313e-16);
}

}  // namespace tamblewick::bindings
