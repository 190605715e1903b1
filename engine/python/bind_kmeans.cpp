/*
 * Binds the k-means kernels to Python: lightweight scores from a mean and distance totals, scores
 * from given centres, and the completion of a sample with centres. The lightweight work can go in
 * one call, lightweight_fit, or in steps, where weighted_column_mean supplies the mean that
 * lightweight_scores takes. The wrappers over x are registered for float and double, while
 * attach_centers has fixed types and is registered once.
 */
#include <pybind11/stl.h>

#include <string>
#include <tuple>

#include "bindings.hpp"
#include "tamblewick/kmeans.hpp"

namespace tamblewick::bindings {

namespace {

// The engine vectors passed here are double for both choices of T, and this brings them to the
// type of the caller's rows. The cast is an unevaluated expression, so it is stored in a Vector<T>
// that to_numpy can take. For float the values are rounded to the nearest float32.
template <class T>
py::array_t<T> cast_to_numpy(const engine::Vector<double>& v) {
    return to_numpy(engine::Vector<T>(v.template cast<T>()));
}

// The match is exact, so 'Offline' throws. cluster_sensitivity calls this before it starts the
// kernel, and a wrong name therefore costs no pass over x.
engine::ClusterMethod method_of(const std::string& name) {
    if (name == "practical") return engine::ClusterMethod::practical;
    if (name == "offline") return engine::ClusterMethod::offline;
    throw engine::ValueError("method must be 'practical' or 'offline', got '" + name + "'");
}

template <class T>
void define_typed(py::module_& m) {
    m.def(
        "weighted_column_mean",
        [](const Array<T>& x, const Array<T>& w, int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = vector_of(w);
            const auto mu =
                without_gil([&] { return engine::weighted_column_mean<T>(xm, wm, n_threads); });
            // For float rows the mean comes back as float32, while lightweight_scores accepts mu
            // only as float64, so a caller that chains the two has to convert it in between.
            return cast_to_numpy<T>(mu);
        },
        py::arg("x").noconvert(), py::arg("w").noconvert(), py::arg("n_threads") = 1,
        "Weighted mean of every column.");
    m.def(
        "lightweight_scores",
        [](const Array<T>& x, const Array<T>& w, const Array<double>& mu, double w_sum,
           const std::optional<Array<double>>& di_sum, bool per_feature, int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = vector_of(w);
            const engine::VectorRef<double> mum(vector_of(mu, "mu"));
            // Passing di_sum lets x be one block of a larger set whose totals are already known.
            // Like mu it must be float64, although the di_sum in the result has type T.
            const auto dim = optional_vector(di_sum, "di_sum");
            auto result = without_gil([&] {
                return engine::lightweight_scores<T>(xm, wm, mum, w_sum, dim, per_feature,
                                                     n_threads);
            });
            return py::make_tuple(cast_to_numpy<T>(result.scores), cast_to_numpy<T>(result.di_sum));
        },
        py::arg("x").noconvert(), py::arg("w").noconvert(), py::arg("mu").noconvert(),
        py::arg("w_sum"), py::arg("di_sum").noconvert() = py::none(),
        py::arg("per_feature") = false, py::arg("n_threads") = 1,
        "Lightweight scores against a mean and total weight: (scores, di_sum); the distance "
        "totals are computed over these rows when none are given.");
    m.def(
        "lightweight_fit",
        [](const Array<T>& x, const Array<T>& w, double w_sum, bool per_feature, int n_threads) {
            const auto xm = matrix_of(x);
            const auto wm = vector_of(w);
            auto fit = without_gil(
                [&] { return engine::lightweight_fit<T>(xm, wm, w_sum, per_feature, n_threads); });
            // mu keeps its double values here, unlike the result of weighted_column_mean, so it
            // can go to lightweight_scores as it is. Only scores and di_sum are cast to T.
            return py::make_tuple(cast_to_numpy<T>(fit.scores), to_numpy(std::move(fit.mu)),
                                  cast_to_numpy<T>(fit.di_sum));
        },
        py::arg("x").noconvert(), py::arg("w").noconvert(), py::arg("w_sum"),
        py::arg("per_feature") = false, py::arg("n_threads") = 1,
        "Lightweight scores against the rows' own weighted mean, in two passes over x: "
        "(scores, mu, di_sum).");
    m.def(
        "cluster_sensitivity",
        [](const Array<T>& x, const Array<double>& centers, const Array<double>& w,
           const std::string& method, int64_t k_planned, int n_threads, int scale_exponent) {
            const auto xm = matrix_of(x);
            // centers and w are float64 for either type of x, unlike in the lightweight functions,
            // whose w has the type of x. The scores are also returned in the engine's own type
            // instead of being cast to T.
            const engine::MatrixRef<double> cm(matrix_of(centers, "centers"));
            const engine::VectorRef<double> wm(vector_of(w));
            const auto how = method_of(method);
            auto r = without_gil([&] {
                return engine::cluster_sensitivity<T>(xm, cm, wm, how, k_planned, n_threads,
                                                      scale_exponent);
            });
            return py::make_tuple(to_numpy(std::move(r.scores)), to_numpy(std::move(r.closest)),
                                  to_numpy(std::move(r.cluster_sizes)),
                                  to_numpy(std::move(r.cluster_inertia)), r.inertia);
        },
        py::arg("x").noconvert(), py::arg("centers").noconvert(), py::arg("w").noconvert(),
        py::arg("method"), py::arg("k_planned"), py::arg("n_threads") = 1,
        py::arg("scale_exponent") = 0,
        "Nearest-centre assignment, cluster totals and practical or offline scores: "
        "(scores, closest, cluster_sizes, cluster_inertia, inertia).");
}

}  // namespace

TAMBLEWICK_AREA(kmeans, "Lightweight and cluster sensitivities of k-means coresets.") {
    define_typed<float>(m);
    define_typed<double>(m);
    // Registered outside define_typed because no argument depends on T; inside it, the same
    // signature would be added twice.
    m.def(
        "attach_centers",
        [](const Array<int64_t>& indices, const Array<double>& weights,
           const Array<int64_t>& labels, const Array<int64_t>& center_rows,
           const Array<double>& cluster_sizes) {
            auto s = without_gil([&] {
                return engine::attach_centers(span_of(indices), span_of(weights), span_of(labels),
                                              span_of(center_rows), span_of(cluster_sizes));
            });
            return py::make_tuple(to_numpy(std::move(s.indices)), to_numpy(std::move(s.weights)));
        },
        py::arg("indices").noconvert(), py::arg("weights").noconvert(),
        py::arg("labels").noconvert(), py::arg("center_rows").noconvert(),
        py::arg("cluster_sizes").noconvert(),
        "Completes a drawn sample with the cluster centres: (indices, weights).");
}

}  // namespace tamblewick::bindings
