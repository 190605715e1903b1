/*
 * Binds the row-key kernel: a 2-dimensional float64 array goes in without a copy and a flat array
 * of UTF-32 code points comes out, so 3 rows give 96 entries.
 */
#include <string>

#include "bindings.hpp"
#include "tamblewick/rowkeys.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(rowkeys, "MD5 keys of rows from the interpreter's text of their values.") {
    m.def(
        "float_row_keys",
        [](const Array<double>& x, const std::string& separator, int n_threads) {
            const auto mapped = matrix_of(x);
            // A named vector has to be moved into to_numpy, which accepts rvalues only.
            auto keys =
                without_gil([&] { return engine::float_row_keys(mapped, separator, n_threads); });
            // 32 code points per row, viewed on the Python side as dtype "<U32".
            return to_numpy(std::move(keys));
        },
        py::arg("x").noconvert(), py::arg("separator"), py::arg("n_threads") = 1,
        "The MD5 hex digest of each row's text, 32 UTF-32 code points per row.");
}

}  // namespace tamblewick::bindings
