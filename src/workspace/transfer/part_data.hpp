// The bytes of one part of a local file, read natively with the GIL released.
#pragma once

#include <cstdint>
#include <string>

#include "common/fspath.hpp"
#include "common/py.hpp"

namespace brivel::workspace {

void define_region_digest(py::module_& m);  // _sha256_region_b64

// A new bytes object with up to `length` bytes of `file` from `offset`: shorter only when
// the file ends first. With `md5_hex`, it receives the bytes' MD5, taken as they are read.
// File errors raise the OSError open() or read() would. A `spare` bytes object of `length`
// bytes that nobody else holds is filled instead of a new one: its pages are in memory
// already, where a new buffer of a part's size is mapped afresh and faulted in page by page.
py::bytes read_part(const fspath::Encoded& file, std::uint64_t offset, std::uint64_t length,
                    std::string* md5_hex = nullptr, py::object spare = py::object());

}  // namespace brivel::workspace
