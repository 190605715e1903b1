#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/encoding.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(encoding, "Label counts and indicator blocks of array-of-labels columns.") {
    m.def(
        "label_weights",
        [](const Array<int64_t>& labels, const std::optional<Array<double>>& weights,
           double scale) {
            engine::require(labels.ndim() == 1, "labels must be a 1-dimensional array");
            std::optional<std::span<const double>> w;
            if (weights) {
                engine::require(weights->ndim() == 1, "weights must be a 1-dimensional array");
                w = span_of(*weights);
            }
            const auto l = span_of(labels);
            auto counted = without_gil([&] { return engine::label_weights(l, w, scale); });
            return py::make_tuple(to_numpy(std::move(counted.labels)),
                                  to_numpy(std::move(counted.weights)));
        },
        py::arg("labels").noconvert(), py::arg("weights").noconvert() = py::none(),
        py::arg("scale") = 1.0);
    m.def(
        "indicator_block",
        [](const Array<int64_t>& labels, const Array<int64_t>& offsets,
           const Array<int64_t>& classes) {
            engine::require(labels.ndim() == 1 && offsets.ndim() == 1 && classes.ndim() == 1,
                            "labels, offsets and classes must be 1-dimensional arrays");
            engine::require(offsets.size() >= 1,
                            "row offsets must have one entry more than there are rows");
            // A NumPy-allocated result: a block of millions of rows then gets the memory
            // handling of NumPy's own large arrays.
            Array<int64_t> block({offsets.size() - 1, classes.size()});
            const std::span<int64_t> out{block.mutable_data(),
                                         static_cast<std::size_t>(block.size())};
            const auto l = span_of(labels);
            const auto o = span_of(offsets);
            const auto c = span_of(classes);
            without_gil([&] { engine::indicator_block(l, o, c, out); });
            return block;
        },
        py::arg("labels").noconvert(), py::arg("offsets").noconvert(),
        py::arg("classes").noconvert());
}

}  // namespace tamblewick::bindings
