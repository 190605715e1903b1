/*
 * Gives Python the importance sampler, its distinct variant, the class budgets and the top-row
 * selection. Each binding views its NumPy arrays as spans, runs the kernel with the GIL released
 * and then moves the result into arrays that own it. The templates are instantiated per float type
 * under one Python name, so pybind11 picks the overload whose dtypes match the arguments. The
 * bindings keep no state between calls.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/sampling.hpp"

namespace tamblewick::bindings {

namespace {

// Adds one overload for a pair of float types. The array arguments refuse conversion, so an int32
// groups array matches no overload and raises TypeError instead of being copied.
template <class S, class W>
void define_sample(py::module_& m) {
    m.def(
        "sample_coreset",
        [](uint64_t seed, const Array<S>& sensitivities, const Array<W>& weights,
           const Array<int64_t>& groups, const Array<int64_t>& sizes,
           const Array<int64_t>& det_sizes, bool keep_duplicates, bool sort, double eps, double big,
           double scale) {
            const auto s = span_of(sensitivities);
            const auto w = span_of(weights);
            // m is the span of sizes here; it hides the name of the module m that the enclosing
            // function fills.
            const auto g = span_of(groups), m = span_of(sizes), d = span_of(det_sizes);
            // The spans point into the argument arrays, which pybind11 keeps referenced during the
            // call, so the kernel can read them without the GIL.
            auto out = without_gil([&] {
                return engine::sample_coreset<S, W>(seed, s, w, g, m, d, keep_duplicates, sort, eps,
                                                    big, scale);
            });
            return py::make_tuple(to_numpy(std::move(out.indices)),
                                  to_numpy(std::move(out.weights)));
        },
        py::arg("seed"), py::arg("sensitivities").noconvert(), py::arg("weights").noconvert(),
        py::arg("groups").noconvert(), py::arg("sizes").noconvert(),
        py::arg("det_sizes").noconvert(), py::arg("keep_duplicates"), py::arg("sort"),
        py::arg("eps"), py::arg("big"), py::arg("scale") = 1.0);
}

// Same layout as define_sample, but the kernel takes no keep_duplicates flag.
template <class S, class W>
void define_distinct(py::module_& m) {
    m.def(
        "sample_distinct",
        [](uint64_t seed, const Array<S>& sensitivities, const Array<W>& weights,
           const Array<int64_t>& groups, const Array<int64_t>& sizes,
           const Array<int64_t>& det_sizes, bool sort, double eps, double big, double scale) {
            const auto s = span_of(sensitivities);
            const auto w = span_of(weights);
            const auto g = span_of(groups), m = span_of(sizes), d = span_of(det_sizes);
            auto out = without_gil([&] {
                return engine::sample_distinct<S, W>(seed, s, w, g, m, d, sort, eps, big, scale);
            });
            return py::make_tuple(to_numpy(std::move(out.indices)),
                                  to_numpy(std::move(out.weights)));
        },
        py::arg("seed"), py::arg("sensitivities").noconvert(), py::arg("weights").noconvert(),
        py::arg("groups").noconvert(), py::arg("sizes").noconvert(),
        py::arg("det_sizes").noconvert(), py::arg("sort"), py::arg("eps"), py::arg("big"),
        py::arg("scale") = 1.0);
}

// Takes no weights, so one float type is enough to tell the overloads apart.
template <class S>
void define_budgets(py::module_& m) {
    m.def(
        "class_budgets",
        [](const Array<S>& sensitivities, const Array<int64_t>& groups,
           const Array<int64_t>& floors, int64_t budget, bool by_count) {
            const auto s = span_of(sensitivities);
            const auto g = span_of(groups), f = span_of(floors);
            return to_numpy(
                without_gil([&] { return engine::class_budgets<S>(s, g, f, budget, by_count); }));
        },
        py::arg("sensitivities").noconvert(), py::arg("groups").noconvert(),
        py::arg("floors").noconvert(), py::arg("budget"), py::arg("by_count"));
}

}  // namespace

TAMBLEWICK_AREA(sampling, "Importance sampling of coresets and selection of top rows.") {
    // Sensitivities and weights are read in the caller's float type, without a copy.
    define_sample<double, double>(m);
    define_sample<float, float>(m);
    // Mixed pairs are overloads of their own: float32 sensitivities with float64 weights land
    // here.
    define_sample<float, double>(m);
    define_sample<double, float>(m);
    define_distinct<double, double>(m);
    define_distinct<float, float>(m);
    define_distinct<float, double>(m);
    define_distinct<double, float>(m);
    define_budgets<double>(m);
    define_budgets<float>(m);
    // Bound for float64 values alone; a float32 array raises TypeError.
    m.def(
        "top_rows",
        [](const Array<double>& values, const Array<int64_t>& groups, const Array<int64_t>& sizes) {
            const auto v = span_of(values);
            const auto g = span_of(groups), k = span_of(sizes);
            return to_numpy(without_gil([&] { return engine::top_rows(v, g, k); }));
        },
        py::arg("values").noconvert(), py::arg("groups").noconvert(), py::arg("sizes").noconvert());
}

}  // namespace tamblewick::bindings
