// Content hashing of one local file (_sha256_file).
#pragma once

#include <cstddef>

#include "common/py.hpp"

namespace brivel::workspace {

void define_sha256_file(py::module_& m);

// What _sha256_file gives, of a regular file only (symbolic links followed): a pipe, socket
// or device is refused before it is opened, with OSError(EINVAL, "Not a regular file", path),
// where the interpreter's open() would wait for a pipe's writer and a read of a device might
// never end.
py::tuple sha256_regular_file(py::handle path);

// CHUNK_SIZE as read now, as a usable block size.
std::size_t hash_chunk_size();

// The threads a pass of status queries may use: the hash workers' allowance as read now, at
// least 1 (1 when it cannot be read: the queries then only take longer).
std::size_t stat_workers();

}  // namespace brivel::workspace
