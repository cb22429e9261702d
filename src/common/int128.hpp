// The interpreter's int and a 128-bit value both ways: file times past 2262 and a workspace's
// total size outgrow 64 bits, and the core holds them as __int128.
#pragma once

#include <optional>

#include "common/py.hpp"

namespace brivel {

// The int of `v`.
py::int_ int_of(__int128 v);

// The value of `v`, an int, when it fits 128 bits; nullopt, with no error set, for a wider
// int. A failure other than the width is raised.
std::optional<__int128> int128_of(py::handle v);

}  // namespace brivel
