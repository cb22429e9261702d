/*
 * Turns a path-like argument into the bytes the file code opens and into text, and builds the
 * ValueError for a name with no UTF-8 form. encode takes os.fspath() first, then copies an ASCII
 * str's own bytes or hands the name to PyUnicode_FSConverter. The handle overload of
 * raise_name_not_utf8 gets the bytes it shows through encode.
 */
#include "common/fspath.hpp"

#include <string>

#include "common/args.hpp"

namespace brivel::fspath {

Encoded encode(py::handle path) {
    Encoded out{steal_or_throw(PyOS_FSPath(path.ptr())), {}};
    PyObject* name = out.name.ptr();
    if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
        // ASCII text has the same bytes in every file-system encoding of a POSIX system;
        // only a NUL needs the converter's error.
        const char* data = static_cast<const char*>(PyUnicode_DATA(name));
        std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
        if (std::char_traits<char>::find(data, n, '\0') == nullptr) {
            out.bytes.assign(data, n);
            return out;
        }
    }
    PyObject* raw = nullptr;
    // The converter also takes a bytes name as it is; its failure, such as an embedded NUL or
    // unencodable text, is raised here.
    if (!PyUnicode_FSConverter(out.name.ptr(), &raw)) throw py::error_already_set();
    py::bytes encoded = py::reinterpret_steal<py::bytes>(raw);
    out.bytes.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return out;
}

py::str text(py::handle path, const char* name) {
    PyObject* got = PyOS_FSPath(path.ptr());
    if (got && PyUnicode_Check(got)) return py::reinterpret_steal<py::str>(got);
    Py_XDECREF(got);
    // A TypeError from os.fspath(), like a bytes result, falls through to the wrong_type message
    // naming the argument; any other error is raised as it is.
    if (!got && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    args::wrong_type(path, "str or os.PathLike", name);
}

void raise_name_not_utf8(std::string_view path_bytes, const char* remedy) {
    py::str shown = steal_or_throw<py::str>(
        PyUnicode_DecodeUTF8(path_bytes.data(), static_cast<Py_ssize_t>(path_bytes.size()), "backslashreplace"));
    py::str message = steal_or_throw<py::str>(
        PyUnicode_FromFormat("%U: file name is not valid UTF-8; %s", shown.ptr(), remedy));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

void raise_name_not_utf8(py::handle path, const char* remedy) { raise_name_not_utf8(encode(path).bytes, remedy); }

}  // namespace brivel::fspath
