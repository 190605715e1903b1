// Shared conversions of the binding layer. A binding body only converts: it maps NumPy
// buffers (C-contiguous, of the kernel's dtype: the Python front makes them so), releases
// the GIL around the kernel, and moves the result into a NumPy array that owns it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tamblewick/errors.hpp"
#include "tamblewick/linalg.hpp"
#include "tamblewick/shape_checks.hpp"

namespace tamblewick::bindings {

namespace py = pybind11;

template <class T>
using Array = py::array_t<T, py::array::c_style>;

using Register = void (*)(py::module_&);

// Each binding file registers its area when the extension loads; module.cpp creates one
// submodule per registered area.
struct AreaRegistrar {
    AreaRegistrar(const char* name, const char* doc, Register fn);
};
struct Area {
    const char* name;
    const char* doc;
    Register fn;
};
std::vector<Area>& registered_areas();

#define TAMBLEWICK_AREA(area, doc)                                                        \
    void register_##area(::tamblewick::bindings::py::module_& m);                         \
    static const ::tamblewick::bindings::AreaRegistrar area##_registrar(#area, doc,       \
                                                                        register_##area); \
    void register_##area(::tamblewick::bindings::py::module_& m)

// Runs f with the GIL released; f must touch no Python object.
template <class F>
auto without_gil(F&& f) {
    py::gil_scoped_release nogil;
    return std::forward<F>(f)();
}

template <class T>
std::span<const T> span_of(const Array<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

template <class T>
Eigen::Map<const engine::RowMatrix<T>> matrix_of(const Array<T>& a, const char* name = "X") {
    engine::require(a.ndim() == 2, std::string(name) + " must be a 2-dimensional array");
    return {a.data(), static_cast<Eigen::Index>(a.shape(0)), static_cast<Eigen::Index>(a.shape(1))};
}

template <class T>
Eigen::Map<const engine::Vector<T>> vector_of(const Array<T>& a, const char* name = "w") {
    engine::require(a.ndim() == 1, std::string(name) + " must be a 1-dimensional array");
    return {a.data(), static_cast<Eigen::Index>(a.shape(0))};
}

template <class T>
std::optional<engine::VectorRef<T>> optional_vector(const std::optional<Array<T>>& a,
                                                    const char* name = "w") {
    if (!a) return std::nullopt;
    return engine::VectorRef<T>(vector_of(*a, name));
}

// Moves a vector (std::vector or engine::Vector) into a NumPy array that owns its memory.
template <class Owned, class T = std::remove_cvref_t<decltype(*std::declval<Owned&>().data())>>
requires(!std::is_lvalue_reference_v<Owned>) py::array_t<T> to_numpy(Owned&& v) {
    auto* owned = new Owned(std::move(v));
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<Owned*>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())}, {sizeof(T)}, owned->data(),
                          free_when_done);
}

// A SciPy CSR matrix passed as its three arrays and shape; maps them without copying.
template <class T, class Index>
engine::CsrView<T, Index> csr_of(const Array<T>& data, const Array<Index>& indices,
                                 const Array<int64_t>& indptr, int64_t rows, int64_t cols) {
    engine::CsrView<T, Index> view{span_of(data), span_of(indices), span_of(indptr), rows, cols};
    engine::require(indptr.size() >= 1, "CSR indptr must have rows + 1 entries");
    return view;
}

// Runs f.template operator()<T>() for each floating type a kernel is built for.
template <class F>
void for_each_float(F&& f) {
    f.template operator()<float>();
    f.template operator()<double>();
}

// Runs f.template operator()<T, Index>() for each CSR value and index type SciPy produces.
template <class F>
void for_each_csr(F&& f) {
    f.template operator()<float, int32_t>();
    f.template operator()<float, int64_t>();
    f.template operator()<double, int32_t>();
    f.template operator()<double, int64_t>();
}

}  // namespace tamblewick::bindings
