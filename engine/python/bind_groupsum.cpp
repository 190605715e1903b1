/*
 * Binds the summation per code to Python, with the value columns optional, and returns a table
 * with one row per group.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/groupsum.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(groupsum, "Sums of value columns per integer code.") {
    m.def(
        "group_sums",
        [](const Array<int64_t>& codes, const std::optional<Array<double>>& values,
           int64_t n_groups) {
            engine::require(codes.ndim() == 1, "codes must be a 1-dimensional array");
            std::optional<engine::MatrixRef<double>> v;
            if (values) v.emplace(matrix_of(*values, "values"));
            const auto c = span_of(codes);
            // Without values the table has a single column. The flat sums are cut into rows of k:
            // with k = 2, entry 3 lands in row 1, column 1. reshape throws unless there are
            // n_groups * k sums.
            const auto k = values ? values->shape(1) : py::ssize_t{1};
            auto sums = without_gil([&] { return engine::group_sums(c, v, n_groups); });
            return to_numpy(std::move(sums)).reshape({static_cast<py::ssize_t>(n_groups), k});
        },
        py::arg("codes").noconvert(), py::arg("values").noconvert() = py::none(),
        py::arg("n_groups"));
}

}  // namespace tamblewick::bindings
