// The extension module tamblewick._engine: one submodule per registered area, and the
// translation of engine exceptions into Python ones.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "tamblewick/errors.hpp"

namespace tamblewick::bindings {

std::vector<Area>& registered_areas() {
    // A function-local static is built on first use, so registrars in other files can add to it
    // whatever order the files are initialised in.
    static std::vector<Area> areas;
    return areas;
}

AreaRegistrar::AreaRegistrar(const char* name, const char* doc, Register fn) {
    // Keeps the pointers, not copies; the names that TAMBLEWICK_AREA passes are literals, which
    // live as long as the program.
    registered_areas().push_back({name, doc, fn});
}

namespace {

bool python_interrupt_pending() {
    // PyErr_CheckSignals needs the GIL, which kernels run without. A non-zero result means a
    // signal handler raised, and that exception stays set for translate to keep.
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

void translate(std::exception_ptr p) {
    try {
        // An exception of no type caught below leaves this function, and pybind11 offers it to its
        // next translator.
        if (p) std::rethrow_exception(p);
    } catch (const engine::Interrupted&) {
        // The host already holds the KeyboardInterrupt that stopped the kernel.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const engine::ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const engine::TypeError& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const engine::IndexError& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const engine::NotImplementedError& e) {
        PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (const engine::RuntimeError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

}  // namespace

}  // namespace tamblewick::bindings

PYBIND11_MODULE(_engine, m) {
    namespace tb = tamblewick::bindings;
    m.doc() = "The computing engine of tamblewick.";
    m.attr("__version__") = TAMBLEWICK_VERSION;
    tamblewick::engine::set_interrupt_check(&tb::python_interrupt_pending);
    pybind11::register_exception_translator(&tb::translate);
    // The registrars ran while the library was being loaded, so the list is filled by now.
    for (const auto& area : tb::registered_areas()) {
        auto sub = m.def_submodule(area.name, area.doc);
        area.fn(sub);
    }
}
