// What the multipart engine uses of the protocol calls beyond the WorkspaceClient methods.
#pragma once

#include <optional>

#include "common/py.hpp"

namespace brivel::workspace {

// The abort request of multipart_abort (api_url + `endpoint`, body sha and upload_id); with
// `timeout`, that time-out in place of the pool's. Returns the reply, whatever its status, and
// raises what the request raises: the caller decides what a failure means.
py::object send_abort(py::handle self, py::handle endpoint, py::handle sha, py::handle upload_id,
                      std::optional<double> timeout = std::nullopt);

}  // namespace brivel::workspace
