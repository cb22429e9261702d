// Which failures of a request are worth another attempt: the one rule of the transfers'
// retries (the workspace's PUTs and downloads, the data store's part PUTs).
#pragma once

#include "common/py.hpp"

namespace brivel::net {

// The status code of the reply an HTTP error carries (exc.response.status_code), or None.
py::object reply_status(py::handle exc);

// isinstance(obj, cls); an error it raises is thrown.
bool is_instance(py::handle obj, py::handle cls);

// A failure worth retrying: a reply of status 408, 429 or 5xx, or, with no reply, one of the
// HTTP client's (module `httpx`) transport errors or time-outs.
bool transient(py::handle exc, py::handle httpx);

}  // namespace brivel::net
