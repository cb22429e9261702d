// Small conventions shared by the monitor's subsystems: the module logger, the
// client module's names, Python's format(), the monitor's fields and load figures.
#pragma once

#include <utility>

#include "common/ns.hpp"

namespace brivel::overflow {

// logger.<level>(fmt, *args) on the module logger as it is bound at the moment of use.
template <class... A>
void log(const char* level, A&&... a) {
    ns::get("logger").attr(level)(std::forward<A>(a)...);
}

// `from <module> import <name>`: ImportError when the module or the name is missing.
py::object from_import(const char* module, const char* name);

// Python's format(value, spec).
py::str format(py::handle value, const char* spec);

// "CPU=…%  <memory>…%[  GPU=…%  GPU-Mem=…%]": the monitor's stored load figures, each as
// format(value, spec), with `memory` ("Memory=" or "Mem=") as the memory figure's label.
py::str load_figures(py::handle monitor, const char* memory, const char* spec);

// The monitor field `name`, new or null with the error set. The monitor is a plain class
// without class attributes, so its fields live in the instance dict `dict` and are read
// there first; without a dict, or for a field missing there, attribute look-up answers
// (with the AttributeError of a missing field).
inline PyObject* field_of(PyObject* monitor, PyObject* dict, PyObject* name) {
    if (dict) {
        if (PyObject* v = PyDict_GetItemWithError(dict, name)) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(monitor, name);
}

// A new threading.Lock.
py::object new_lock();

// threading.Thread(target=target, daemon=True[, name=name]), not started yet (thread::start
// starts it).
py::object new_thread(py::handle target, const char* name = nullptr);

}  // namespace brivel::overflow
