/*
 * Binds the label counting, indicator block and one-hot layout kernels to Python. Each wrapper
 * checks shapes and takes plain spans of the arrays while it holds the GIL, then runs the kernel
 * without it. The results travel in three ways: label_weights returns vectors the engine built,
 * indicator_block returns an array allocated here, and one_hot_layout writes into an array that
 * the caller passes.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/encoding.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(encoding,
                "Label counts and indicator blocks of array-of-labels columns; the one-hot "
                "layout of numeric rows.") {
    m.def(
        "label_weights",
        [](const Array<int64_t>& labels, const std::optional<Array<double>>& weights,
           double scale) {
            engine::require(labels.ndim() == 1, "labels must be a 1-dimensional array");
            // The optional stays empty for None, which keeps missing weights distinct from a
            // weight array of length zero.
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
            // The rows are counted as offsets.size() - 1 below, so an empty array would ask for -1
            // rows. Offsets [0, 2, 5] with 4 classes give a block of shape (2, 4).
            engine::require(offsets.size() >= 1,
                            "row offsets must have one entry more than there are rows");
            // A NumPy-allocated result: a block of millions of rows then gets the memory
            // handling of NumPy's own large arrays.
            Array<int64_t> block({offsets.size() - 1, classes.size()});
            // pybind11 leaves a new array uninitialised, so a cell that the kernel did not write
            // would come back with arbitrary contents.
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
    // One overload per input and output type; the caller allocates `out`, so that the
    // encoded rows are NumPy's own array.
    for_each_float([&m]<class In>() {
        // In and Out vary independently, so the type of the result need not be that of x.
        for_each_float([&m]<class Out>() {
            m.def(
                "one_hot_layout",
                [](const Array<In>& x, const Array<int64_t>& sources,
                   const Array<double>& categories, const Array<double>& fills, Array<Out>& out) {
                    engine::require(x.ndim() == 2 && out.ndim() == 2,
                                    "x and out must be 2-dimensional arrays");
                    engine::require(out.shape(0) == x.shape(0) && out.shape(1) == sources.size(),
                                    "out must have one row per row of x and one column per "
                                    "source");
                    const auto xs = span_of(x);
                    const auto s = span_of(sources);
                    const auto c = span_of(categories);
                    const auto f = span_of(fills);
                    // mutable_data throws when out is read-only. The noconvert mark on out matters
                    // as well: a converted copy would receive the rows and the caller's own array
                    // would stay unchanged.
                    const std::span<Out> o{out.mutable_data(),
                                           static_cast<std::size_t>(out.size())};
                    // xs is a flat span, so the shape of x has to travel beside it.
                    const auto rows = static_cast<std::ptrdiff_t>(x.shape(0));
                    const auto cols = static_cast<std::ptrdiff_t>(x.shape(1));
                    without_gil(
                        [&] { engine::one_hot_layout<In, Out>(xs, rows, cols, s, c, f, o); });
                },
                py::arg("x").noconvert(), py::arg("sources").noconvert(),
                py::arg("categories").noconvert(), py::arg("fills").noconvert(),
                py::arg("out").noconvert());
        });
    });
}

}  // namespace tamblewick::bindings
