/*
 * Converts Python ints to and from __int128, taking the long long path when the value fits and a
 * wider route otherwise.
 */
#include "common/int128.hpp"

#include <climits>

#include "core/decimal.hpp"

namespace brivel {

py::int_ int_of(__int128 v) {
    if (v >= LLONG_MIN && v <= LLONG_MAX) return py::int_(static_cast<long long>(v));
    return steal_or_throw<py::int_>(PyLong_FromString(decimal::text(v).c_str(), nullptr, 10));
}

std::optional<__int128> int128_of(py::handle v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return x;
    // Two's complement, little-endian, as the int's own byte conversion writes it.
    unsigned char bytes[sizeof(__int128)];
    // The flags ask for little-endian, signed bytes; a value past 128 bits raises OverflowError,
    // which becomes nullopt.
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v.ptr()), bytes, sizeof bytes, 1, 1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    unsigned __int128 u = 0;
    // Reads from the last, most significant byte down: byte 0 = 0x02 with the rest 0 gives u = 2.
    for (std::size_t i = sizeof bytes; i-- > 0;) u = (u << 8) | bytes[i];
    return static_cast<__int128>(u);
}

}  // namespace brivel
