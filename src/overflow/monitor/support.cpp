/*
 * Implements the shared helpers: a `from … import` that reports a missing name as ImportError,
 * Python's format(), the joined load-figure text, and a new threading lock or daemon thread, each
 * looked up through ns at call time.
 */
#include "overflow/monitor/support.hpp"

#include "common/args.hpp"

namespace brivel::overflow {

using namespace pybind11::literals;

py::object from_import(const char* module, const char* name) {
    py::object mod = ns::import(module);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        // Only a missing attribute becomes ImportError; any other error from the look-up
        // propagates unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

py::str format(py::handle value, const char* spec) {
    PyObject* s = PyObject_Format(value.ptr(), py::str(spec).ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str load_figures(py::handle monitor, const char* memory, const char* spec) {
    auto figure = [&](const char* label, const char* field) {
        return py::str("{}{}%").format(label, format(monitor.attr(field), spec));
    };
    py::list parts;
    parts.append(figure("CPU=", "_cpu_usage"));
    parts.append(figure(memory, "_mem_usage"));
    // GPU figures appear only when `_gpu_available` is truthy; e.g. cpu 12.5, memory 40 with
    // "Mem=" and ".1f" give "CPU=12.5%  Mem=40.0%".
    if (args::truthy(monitor.attr("_gpu_available"))) {
        parts.append(figure("GPU=", "_gpu_util"));
        parts.append(figure("GPU-Mem=", "_gpu_mem_util"));
    }
    return py::str("  ").attr("join")(parts);
}

py::object new_lock() { return ns::get("threading").attr("Lock")(); }

py::object new_thread(py::handle target, const char* name) {
    py::object cls = ns::get("threading").attr("Thread");
    // A null name leaves out the keyword, so threading picks its default name.
    return name ? cls("target"_a = target, "daemon"_a = true, "name"_a = name)
                : cls("target"_a = target, "daemon"_a = true);
}

}  // namespace brivel::overflow
