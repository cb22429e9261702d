#include "common/module.hpp"

#include "common/errors.hpp"
#include "common/fork.hpp"
#include "common/gil.hpp"
#include "common/ns.hpp"

namespace brivel {

bool main_interpreter_only(const char* module) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError, "%s can only be imported in the main interpreter, not in a sub-interpreter",
                 module);
    return false;
}

int module_exec(PyObject* module, void (*body)(py::module_&)) {
    const char* name = PyModule_GetName(module);
    if (!name) return -1;
    // The entry has refused a sub-interpreter already; this holds for a module made from a
    // definition without calling the entry again in that interpreter.
    if (!main_interpreter_only(name)) return -1;
    // Checked before anything can throw: without the runtime's routine the first C++
    // exception through our frames would call a null pointer.
    if (!gil::unwinding_ready()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot load: the C++ runtime's exception personality routine "
                     "(__gxx_personality_v0 of libstdc++) was not found in this process",
                     name);
        return -1;
    }
    // The body runs once per process: its functions read one namespace, and a second module
    // object would silently take it over from the first.
    if (ns::loaded()) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s is already loaded in this process and cannot be loaded a second time; "
                     "use the module in sys.modules",
                     ns::module_name());
        return -1;
    }
    try {
        py::detail::ensure_internals();
        fork::adopt_native_registry();  // before the body: the native core's parts are the process's
        auto m = py::reinterpret_borrow<py::module_>(module);
        ns::bind(m);
        body(m);
        ns::mark_loaded();
        return 0;
    } catch (...) {
        errors::set_error_from_current(PyExc_ImportError);
    }
    py::error_scope keep;  // the body's error, while its state is dropped
    ns::reset();
    return -1;
}

}  // namespace brivel
