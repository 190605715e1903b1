#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/sampling.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(sampling, "Importance sampling of coresets and selection of top rows.") {
    m.def(
        "sample_coreset",
        [](uint64_t seed, const Array<double>& sensitivities, const Array<double>& weights,
           const Array<int64_t>& groups, const Array<int64_t>& sizes,
           const Array<int64_t>& det_sizes, bool keep_duplicates, bool sort, double eps,
           double big) {
            const auto s = span_of(sensitivities), w = span_of(weights);
            const auto g = span_of(groups), m = span_of(sizes), d = span_of(det_sizes);
            auto out = without_gil([&] {
                return engine::sample_coreset(seed, s, w, g, m, d, keep_duplicates, sort, eps, big);
            });
            return py::make_tuple(to_numpy(std::move(out.indices)),
                                  to_numpy(std::move(out.weights)));
        },
        py::arg("seed"), py::arg("sensitivities").noconvert(), py::arg("weights").noconvert(),
        py::arg("groups").noconvert(), py::arg("sizes").noconvert(),
        py::arg("det_sizes").noconvert(), py::arg("keep_duplicates"), py::arg("sort"),
        py::arg("eps"), py::arg("big"));
    m.def(
        "class_budgets",
        [](const Array<double>& sensitivities, const Array<int64_t>& groups,
           const Array<int64_t>& floors, int64_t budget, bool by_count) {
            const auto s = span_of(sensitivities);
            const auto g = span_of(groups), f = span_of(floors);
            return to_numpy(
                without_gil([&] { return engine::class_budgets(s, g, f, budget, by_count); }));
        },
        py::arg("sensitivities").noconvert(), py::arg("groups").noconvert(),
        py::arg("floors").noconvert(), py::arg("budget"), py::arg("by_count"));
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
