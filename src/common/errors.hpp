#pragma once

#include "common/py.hpp"

namespace brivel::errors {

// The OSError the interpreter builds for `err` (its subclass: FileNotFoundError for ENOENT,
// ...), carrying `filename` unless that is a null handle, and `text` in place of the
// system's message for `err` when given.
py::object os_error(int err, py::handle filename, const char* text = nullptr);

// Raises that OSError.
[[noreturn]] void raise_errno(int err, py::handle filename, const char* text = nullptr);

// Raises OSError(EINVAL, "Not a regular file", filename): a pipe, socket or device where a
// regular file is to be written or read (opening a pipe would wait for its other end, and
// reading a device may never end).
[[noreturn]] void raise_not_regular(py::handle filename);

// Raises the failure `err` of an open that takes regular files only (the native reader's
// and writer's): EINVAL as raise_not_regular, any other errno as raise_errno.
[[noreturn]] void raise_open_error(int err, py::handle filename);

// Sets the Python error for the C++ exception being handled; call only inside a catch
// block. A Python error is restored unchanged; std::bad_alloc becomes MemoryError; another
// C++ exception becomes `fallback`.
void set_error_from_current(PyObject* fallback);

// An ordinary exception: an Exception subclass, not KeyboardInterrupt, SystemExit and the like.
inline bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// An exception that a signal handler raised: the caller's own (its deadline as a TimeoutError,
// say), whatever its class, never a failure of the step it cut short, to be retried, fallen
// back from or swallowed. Told by the frame it passed through: one that runs the code of a
// Python signal handler installed now (a function, a bound method, a functools.partial of one,
// an object whose class defines __call__). The modules' HTTP clients hand it on as it is
// (net/stream.hpp), never mapped to a transport error.
bool from_handler(const py::error_already_set& e);

// A failure of the step itself: an ordinary exception that no signal handler raised.
inline bool failure(const py::error_already_set& e) { return ordinary(e) && !from_handler(e); }

// A step whose failure must not fail the operation: a failure is swallowed, anything else
// (KeyboardInterrupt, SystemExit, a signal handler's exception) propagates.
template <class F>
void best_effort(F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        if (!failure(e)) throw;
    }
}

}  // namespace brivel::errors
