// The bytes of one part of a local file, read natively with the GIL released.
#pragma once

#include <cstdint>
#include <string>

#include "common/fspath.hpp"
#include "common/py.hpp"
#include "core/filereader.hpp"

namespace brivel::workspace {

void define_region_digest(py::module_& m);  // _sha256_region_b64

// A new bytes object with up to `length` bytes of `file` from `offset`: shorter only when
// the file ends first. With `md5_hex`, it receives the bytes' MD5, taken as they are read.
// File errors raise the OSError open() or read() would. A `spare` bytes object of `length`
// bytes that nobody else holds is filled instead of a new one: its pages are in memory
// already, where a new buffer of a part's size is mapped afresh and faulted in page by page.
// With `found`, only that file is read: raise_read_error's error for any other.
py::bytes read_part(const fspath::Encoded& file, std::uint64_t offset, std::uint64_t length,
                    std::string* md5_hex = nullptr, py::object spare = py::object(),
                    const files::Found* found = nullptr);

// The error of a part's read that failed with `err`: for a file that is no longer the one
// found (files::kReplaced, or files::kNotRegular: a pipe or a device now), raise_replaced_file's,
// else the OSError of `err`.
[[noreturn]] void raise_read_error(int err, const fspath::Encoded& file);

}  // namespace brivel::workspace
