/*
 * Builds and raises OSError values by calling OSError itself, so the interpreter picks the errno
 * subclass. Also turns the C++ exception being handled into a Python error. It tells whether a
 * Python exception came from a signal handler by walking its traceback and comparing each frame's
 * code object with the code of every Python signal handler installed at the time of the call.
 */
#include "common/errors.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/ns.hpp"

namespace brivel::errors {

py::object os_error(int err, py::handle filename, const char* text) {
    // With no text, the system's message for err is used.
    if (!text) text = std::strerror(err);
    // Calling OSError with errno first lets the interpreter return the matching subclass. The
    // arguments are (errno, text) or (errno, text, filename).
    PyObject* e = filename ? PyObject_CallFunction(PyExc_OSError, "isO", err, text, filename.ptr())
                           : PyObject_CallFunction(PyExc_OSError, "is", err, text);
    return steal_or_throw(e);
}

namespace {

[[noreturn]] void raise_os_error(py::object e) {
    // Raising with the instance's own type keeps its subclass, such as FileNotFoundError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise_errno(int err, py::handle filename, const char* text) { raise_os_error(os_error(err, filename, text)); }

void raise_not_regular(py::handle filename) { raise_os_error(os_error(EINVAL, filename, "Not a regular file")); }

void raise_open_error(int err, py::handle filename) {
    if (err == EINVAL) raise_not_regular(filename);
    raise_errno(err, filename);
}

void set_error_from_current(PyObject* fallback) {
    try {
        // Rethrowing the current exception lets the catch clauses below sort it by type. Outside a
        // catch block, this throw calls std::terminate.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(fallback, e.what());
    } catch (...) {
        PyErr_SetString(fallback, "unknown C++ exception");
    }
}

namespace {

// The code that calling `handler` runs, or null; `partial` is functools.partial.
py::object code_of(py::handle handler, py::handle partial) {
    py::object h = py::reinterpret_borrow<py::object>(handler);
    // At most four unwrapping steps. For example, a partial of a bound method takes partial to
    // method to function, which is three steps; longer chains yield null.
    for (int unwrapped = 0; unwrapped < 4; ++unwrapped) {
        if (PyFunction_Check(h.ptr())) return py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(h.ptr()));
        if (PyMethod_Check(h.ptr())) {
            h = py::reinterpret_borrow<py::object>(PyMethod_GET_FUNCTION(h.ptr()));
        } else if (PyObject_TypeCheck(h.ptr(), reinterpret_cast<PyTypeObject*>(partial.ptr()))) {
            h = h.attr("func");
        } else {
            // __call__ is looked up on the class. It is followed only when it is a Python
            // function, because only such a function has a code object to compare.
            PyObject* call = type_lookup(Py_TYPE(h.ptr()), intern("__call__").ptr());
            if (!call || !PyFunction_Check(call)) return {};
            h = py::reinterpret_borrow<py::object>(call);
        }
    }
    return {};
}

// The code of every Python signal handler installed now.
std::vector<py::object> handler_codes() {
    std::vector<py::object> codes;
    py::object signal = ns::import("signal");
    py::object get = signal.attr("getsignal");
    py::object partial = ns::import("functools").attr("partial");  // once, not per signal
    // getsignal gives SIG_DFL, SIG_IGN or None for handlers that are not Python callables; code_of
    // yields null for these and they are skipped.
    for (py::handle signum : signal.attr("valid_signals")()) {
        py::object code = code_of(get(signum), partial);
        if (code) codes.push_back(std::move(code));
    }
    return codes;
}

}  // namespace

bool from_handler(const py::error_already_set& e) {
    PyObject* tb = e.trace().ptr();
    // Without a traceback there is no frame to compare, so the exception counts as not from a
    // handler.
    if (!tb || !PyTraceBack_Check(tb)) return false;
    const std::vector<py::object> codes = handler_codes();
    // The loop stops at once when no Python handler is installed.
    for (auto* t = reinterpret_cast<PyTracebackObject*>(tb); t && !codes.empty(); t = t->tb_next) {
        PyCodeObject* code = PyFrame_GetCode(t->tb_frame);
        // PyFrame_GetCode returns a new reference, which is released here.
        Py_DECREF(code);  // only its identity is wanted; the frame keeps it alive
        for (const py::object& c : codes)
            if (c.ptr() == reinterpret_cast<PyObject*>(code)) return true;
    }
    return false;
}

}  // namespace brivel::errors
