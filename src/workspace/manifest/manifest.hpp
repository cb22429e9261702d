// build_manifest: a Workspace description turned into a BuiltManifest.
#pragma once

#include "common/py.hpp"

namespace brivel::workspace {

void define_build_manifest(py::module_& m);

// The manifest is JSON text, so every name in it must have a UTF-8 form; what to do about a
// file whose name has none.
inline constexpr const char* kNameNotUtf8Remedy = "rename it or leave it out with an ignore pattern";

// A file's relpath and target as the manifest will carry them: a name with no UTF-8 form
// raises the ValueError naming the file `local`.
void check_utf8_name(py::handle local, py::handle relpath, py::handle to);

}  // namespace brivel::workspace
