/*
 * Implements the argument, result and text checks declared in args.hpp. Each check either returns
 * quietly or sets a Python error and throws py::error_already_set, so the error reaches Python
 * unchanged. Type mismatches all go through wrong_type, which uses short_name to name types the
 * way the interpreter does. Numeric helpers convert any number instead of refusing it, and the
 * long long readers use the interpreter's overflow flag to raise or to clamp.
 */
#include "common/args.hpp"
#include <climits>
#include <cstring>

namespace brivel::args {
namespace {

const char* short_name(PyTypeObject* t) {
    // Built-in and extension types carry a dotted tp_name; report the last component,
    // as the interpreter does for Python classes.
    const char* dot = std::strrchr(t->tp_name, '.');
    return dot ? dot + 1 : t->tp_name;
}

// A type counts as a number when its number table has __index__, __int__ or __float__. A type
// without that table, or without all three slots, is refused here, so the TypeError names the
// argument instead of coming from the conversion itself.
bool is_number(py::handle v) {
    PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}

}  // namespace

void wrong_type(py::handle value, const char* expected, const char* name, bool subclass) {
    const char* got = short_name(Py_TYPE(value.ptr()));
    if (subclass) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). "
                     "Subclasses of built-in types are not accepted here; pass a plain %.200s.",
                     name, expected, got, expected);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     name, expected, got);
    }
    // Always throws, which keeps the [[noreturn]] promise of the declaration.
    throw py::error_already_set();
}

void exact(py::handle value, PyTypeObject* type, const char* name, bool optional) {
    // The exact-type test runs before the None test, so None is accepted only as the optional
    // case.
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (optional && value.is_none()) return;
    // PyObject_TypeCheck picks the message. A str subclass passed where exactly str is wanted gets
    // the extra sentence about plain built-ins; an unrelated type gets the short message.
    wrong_type(value, short_name(type), name, PyObject_TypeCheck(value.ptr(), type));
}

void instance(py::handle value, py::handle cls, const char* name, bool optional) {
    if (optional && value.is_none()) return;
    // PyObject_IsInstance may run a custom __instancecheck__. A result of -1 means that call
    // raised, and its error is passed on as it is.
    int ok = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (ok < 0) throw py::error_already_set();
    if (ok) return;
    wrong_type(value, short_name(reinterpret_cast<PyTypeObject*>(cls.ptr())), name, false);
}

void not_one_string(py::handle value, const char* what, const char* expected) {
    // Only str and bytes are refused here. Any other value, even one that cannot be iterated, is
    // left for the caller's own iteration to judge.
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s must be %s, not a single %.200s", what, expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

void wrong_record(py::handle value, const char* what, const char* expected) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", what, expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

py::object to_int(py::handle value, const char* name, bool optional) {
    // Only an exact int is returned unchanged. A bool is a subclass, so it takes the conversion
    // below: True becomes 1.
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (optional && value.is_none()) return py::none();
    // wrong_type never returns, so the conversion is reached only for values that is_number
    // accepted.
    if (!is_number(value)) wrong_type(value, "int", name, false);
    return brivel::to_int(value);
}

py::object to_float(py::handle value, const char* name, bool optional) {
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (optional && value.is_none()) return py::none();
    if (!is_number(value)) wrong_type(value, "float", name, false);
    // An int 3 becomes 3.0 and True becomes 1.0. A conversion that fails, such as a __float__ that
    // raises, is thrown.
    return steal_or_throw(PyNumber_Float(value.ptr()));
}

py::object expect(py::object value, PyTypeObject* type, bool none_ok) {
    // The exact-type test refuses subclasses. None passes only when none_ok is true.
    if ((none_ok && value.is_none()) || Py_IS_TYPE(value.ptr(), type)) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", short_name(type),
                 short_name(Py_TYPE(value.ptr())));
    throw py::error_already_set();
}

bool has_lone_surrogate(py::handle value) {
    PyObject* s = value.ptr();
    // Only the 2- and 4-byte kinds can hold a code point from U+D800 to U+DFFF.
    if (!PyUnicode_Check(s) || PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // A str from os.fsdecode of the byte 0x80 holds U+DC80, so this returns true for it.
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

void utf8_text(py::handle value, const char* what) {
    if (!has_lone_surrogate(value)) return;
    // %R puts the value's repr in the message, so the bad code point can be seen.
    PyErr_Format(PyExc_ValueError, "%s is not valid UTF-8: %R", what, value.ptr());
    throw py::error_already_set();
}

bool truthy(py::handle value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raised.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

long long to_long_long(py::handle value, const char* name) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 together with a pending error means the conversion failed (for example, a non-int without
    // __index__). A -1 with no error pending is the real value -1.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    // overflow is +1 above LLONG_MAX and -1 below LLONG_MIN; in both cases r is -1 and no error is
    // set.
    if (overflow == 0) return r;
    if (name)
        PyErr_Format(PyExc_OverflowError,
                     "Argument '%.200s' out of range (Python int too large to convert to C long long)", name);
    else
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long long");
    throw py::error_already_set();
}

long long saturated_long_long(py::handle value) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 2**70 gives LLONG_MAX and -(2**70) gives LLONG_MIN; in-range values come back as they are.
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : r;
}

}  // namespace brivel::args
