/*
 * Hands the bytes of an HDF5 file to the engine's header reader and turns what it finds into a
 * Python list of (node, name, value) tuples.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "tamblewick/hdf5_headers.hpp"

namespace tamblewick::bindings {

TAMBLEWICK_AREA(hdf5, "A direct reading of HDF5 object headers for the check of files.") {
    m.def(
        "hdf5_text_attributes",
        [](const Array<uint8_t>& file, uint64_t max_attributes) -> py::object {
            const std::span<const unsigned char> bytes(file.data(),
                                                       static_cast<std::size_t>(file.size()));
            auto found = without_gil(
                [&] { return engine::hdf5_text_attributes(bytes, max_attributes); });
            // Callers must tell None from an empty list: the list means that the file was read and
            // nothing in it matched.
            if (!found) return py::none();
            // The Python objects are made only after without_gil has returned, since creating them
            // needs the GIL. A node name with an invalid byte gets U+FFFD in its place instead of
            // raising, while name and value stay bytes.
            py::list result;
            for (const auto& a : *found) {
                // Link names are bytes to HDF5: decoded as the library's walk decodes them.
                const py::object node = py::bytes(a.node).attr("decode")("utf-8", "replace");
                result.append(py::make_tuple(node, py::bytes(a.name), py::bytes(a.value)));
            }
            return result;
        },
        py::arg("file").noconvert(), py::arg("max_attributes"),
        "(node, name, value) of the scalar text attributes ending in '.' and the "
        "PSEUDOATOM markers of the HDF5 file's bytes; None when the file is laid out in "
        "a way this reading does not take apart or the HDF5 library would read otherwise; "
        "ValueError when reading its headers would take more than twice the file's size, "
        "or when a node holds more than `max_attributes` attributes.");
}

}  // namespace tamblewick::bindings
