// File-system names at the edge: os.fspath() of a path-like, then its bytes as
// os.fsencode() gives them, for the plain C++ file code (usable without the GIL).
// TypeError for an object that is not path-like, ValueError for an embedded NUL.
#pragma once

#include <string>
#include <string_view>

#include "common/py.hpp"

namespace brivel::fspath {

struct Encoded {
    py::object name;    // os.fspath(path): the str (or bytes) errors are reported with
    std::string bytes;  // the encoded name
    const char* c_str() const { return bytes.c_str(); }
};

Encoded encode(py::handle path);

// A path argument given as a str or any os.PathLike whose os.fspath() is a str, as
// pathlib.Path takes it: that str. TypeError naming the argument `name` otherwise.
py::str text(py::handle path, const char* name);

// A file whose name has no UTF-8 form where the name must travel as text: ValueError
// "<path>: file name is not valid UTF-8; <remedy>", the path shown byte for byte as the file
// system gives it (a byte that is no UTF-8 written as \xNN).
[[noreturn]] void raise_name_not_utf8(std::string_view path_bytes, const char* remedy);
[[noreturn]] void raise_name_not_utf8(py::handle path, const char* remedy);

}  // namespace brivel::fspath
