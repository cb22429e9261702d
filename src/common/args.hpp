// Argument, result and variable checks with the messages callers rely on.
// Every check runs before the operation has any effect.
#pragma once

#include "common/py.hpp"

namespace brivel::args {

// `value` must be exactly of `type` (a subclass is refused); None only when `optional`.
void exact(py::handle value, PyTypeObject* type, const char* name, bool optional = false);

inline void exact_str(py::handle v, const char* name, bool optional = false) {
    exact(v, &PyUnicode_Type, name, optional);
}
inline void exact_list(py::handle v, const char* name, bool optional = false) {
    exact(v, &PyList_Type, name, optional);
}
inline void exact_dict(py::handle v, const char* name, bool optional = false) {
    exact(v, &PyDict_Type, name, optional);
}
inline void exact_tuple(py::handle v, const char* name, bool optional = false) {
    exact(v, &PyTuple_Type, name, optional);
}
inline void exact_bytes(py::handle v, const char* name, bool optional = false) {
    exact(v, &PyBytes_Type, name, optional);
}

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)", with
// the sentence on subclasses of built-in types when `subclass`.
[[noreturn]] void wrong_type(py::handle value, const char* expected, const char* name, bool subclass = false);

// `value` must be an instance of `cls` or of a subclass; None only when `optional`.
void instance(py::handle value, py::handle cls, const char* name, bool optional = false);

// A collection where a lone str or bytes would be taken item by item, character by
// character: TypeError "<what> must be <expected>, not a single <type>" for one.
void not_one_string(py::handle value, const char* what, const char* expected);

// A caller's record of the wrong kind: TypeError "<what> must be <expected>, not <type>".
[[noreturn]] void wrong_record(py::handle value, const char* what, const char* expected);

// Numeric parameters are converted, not checked: int() of any number (a float is cut
// toward zero, True is 1); a non-number raises TypeError. None passes through when optional.
py::object to_int(py::handle value, const char* name, bool optional = false);
py::object to_float(py::handle value, const char* name, bool optional = false);

// Result and variable check: exactly `type` or None (unless `none_ok` is false), else
// "Expected %s, got %.200s".
py::object expect(py::object value, PyTypeObject* type, bool none_ok = true);

// Whether a str holds a lone surrogate: text with no UTF-8 form, as os.fsdecode() makes of
// a file name that is not UTF-8. Anything but a str has none.
bool has_lone_surrogate(py::handle value);

// Text that goes out as UTF-8 (a JSON body): ValueError "<what> is not valid UTF-8: <repr>"
// for a str with a lone surrogate; anything else passes.
void utf8_text(py::handle value, const char* what);

// Python truthiness; errors of __bool__ propagate.
bool truthy(py::handle value);

// An int (or int subclass) as a C++ long long. One that does not fit raises the interpreter's
// OverflowError "Python int too large to convert to C long long", which for the argument
// `name` reads "Argument '<name>' out of range (Python int too large to convert to C long long)".
long long to_long_long(py::handle value, const char* name = nullptr);

// An int as a C++ long long held at the nearest end of the range when it lies beyond: for a
// count whose every value past an end acts as that end does.
long long saturated_long_long(py::handle value);

}  // namespace brivel::args
