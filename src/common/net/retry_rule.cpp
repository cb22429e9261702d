/*
 * Judges whether a failed request merits retrying: a status read from the error's response decides
 * when present, otherwise the error's httpx exception class does.
 */
#include "common/net/retry_rule.hpp"

#include "common/attr.hpp"

namespace brivel::net {

py::object reply_status(py::handle exc) {
    py::object resp = attr::or_none(exc, "response");
    return resp.is_none() ? py::none() : attr::or_none(resp, "status_code");
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool transient(py::handle exc, py::handle httpx) {
    py::object code = reply_status(exc);
    // Any status found settles the answer, so a 404 gives false whatever the error's class, while
    // 503 passes the 500 to 599 range test.
    if (!code.is_none())
        return code.equal(py::int_(408)) || code.equal(py::int_(429)) || (py::int_(500) <= code && code < py::int_(600));
    return is_instance(exc, httpx.attr("TransportError")) || is_instance(exc, httpx.attr("TimeoutException"));
}

}  // namespace brivel::net
