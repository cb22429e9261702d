// The error of a reply whose status is a failure, as the HTTP client raises it, but without
// the query of any URL in its message: the query of a presigned URL is its signature, a
// credential for as long as it lives, and messages end up in logs, tracebacks and reports.
// Every status check of the modules goes through here, so their messages, and the log lines
// that quote them, show a URL's path and the server's own status words only.
#pragma once

#include "common/py.hpp"

namespace brivel::net {

// The text of `url` (anything str() takes) up to its query or fragment.
py::str without_query(py::handle url);

// response.raise_for_status(): the same error (type, request, response), its message cut as
// without_query cuts the reply's URL and, for a redirect, its Location.
void raise_for_status(py::handle response);

}  // namespace brivel::net
