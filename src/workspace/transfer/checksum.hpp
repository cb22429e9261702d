// The object store's checksum header value of a content hash.
#pragma once

#include <string>

#include "common/py.hpp"

namespace brivel::workspace {

void define_checksum_b64(py::module_& m);  // _sha256_to_checksum_b64

// The content hash (lower-case hex) that the checksum header value `checksum_b64` names, or
// "" when it is None or no such value (the store then judges it alone).
std::string checksum_hex(py::handle checksum_b64);

}  // namespace brivel::workspace
