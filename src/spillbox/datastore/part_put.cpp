/*
 * Builds the Python callable that uploads one part of a multipart payload. The part's byte range
 * in the serialized bytes is located and hashed once, then PUT with retries. Each attempt streams
 * that range afresh, checks the HTTP status and compares the reply's ETag with the MD5. A
 * contradicting ETag raises RuntimeError, which counts as transient, so that part is sent again.
 * The PartUpload is shared through the shared_ptr that the returned function captures, and its
 * lock guards only the once-per-upload warning flag.
 */
#include "spillbox/datastore/part_put.hpp"

#include <algorithm>
#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/etag.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/lock.hpp"
#include "common/net/retry_rule.hpp"
#include "common/net/status_error.hpp"
#include "common/ns.hpp"
#include "core/dataparts.hpp"
#include "core/digest.hpp"
#include "spillbox/config.hpp"
#include "spillbox/datastore/stream.hpp"

namespace brivel::spillbox {
namespace {

using namespace pybind11::literals;

// The part's place in the payload, as memoryview slicing would cut it (clamped to the
// bytes at hand), and its MD5, hashed in place without the GIL. The part is never copied
// whole: each attempt streams it straight from the payload.
struct Part {
    Py_ssize_t start = 0, end = 0;
    std::string md5;
};

Part locate(const PartUpload& up, long long pn) {
    auto r = dataparts::part_range(pn, up.part_size, up.size);
    const Py_ssize_t have = PyBytes_GET_SIZE(up.serialized.ptr());
    Part p;
    p.start = static_cast<Py_ssize_t>(std::clamp<std::int64_t>(r.offset, 0, have));
    // Both ends are clamped to the bytes held. With r.offset 10, r.length 5 and 12 bytes held,
    // start is 10 and end clamps to 12. A length of zero or less gives end equal to start, an
    // empty part.
    p.end = static_cast<Py_ssize_t>(std::clamp<std::int64_t>(r.length > 0 ? r.offset + r.length : r.offset, p.start, have));
    const char* src = PyBytes_AS_STRING(up.serialized.ptr()) + p.start;
    const std::size_t n = static_cast<std::size_t>(p.end - p.start);
    {
        // The hash runs with the GIL released. src stays valid because up.serialized keeps the
        // bytes object referenced.
        gil::Release nogil;
        p.md5 = digest::md5_hex(src, n);
    }
    return p;
}

// Every runtime error counts, the MD5 mismatch among them.
bool transient(const PartUpload& up, py::handle exc) {
    return net::transient(exc, up.httpx) || PyErr_GivenExceptionMatches(exc.ptr(), PyExc_RuntimeError);
}

// At least one attempt, whatever the setting: with none, a part would count as sent.
long long attempts() { return std::max<long long>(1, ns::get_int("_DATA_UPLOAD_MAX_RETRIES")); }

py::tuple put_part(PartUpload& up, py::object pn_obj, py::object url) {
    py::object pn = args::to_int(pn_obj, "pn");
    args::exact_str(url, "url");
    const long long n = args::to_long_long(pn, "pn");
    Part part = locate(up, n);
    py::dict headers;
    headers["Content-Type"] = "application/octet-stream";
    // The length of the clamped range, the same start..end that byte_chunks is given below.
    headers["Content-Length"] = std::to_string(part.end - part.start);
    for (long long attempt = 0;; ++attempt) {
        // Checked before every attempt, so a stop ends the loop between retries as well as during
        // backoff.
        interrupt::raise_if_stopped();
        try {
            // A new body is built for each attempt rather than reused from a failed one.
            py::object body = byte_chunks(up.serialized, part.start, part.end);
            py::object resp = up.transfer.attr("put")(url, "content"_a = body, "headers"_a = headers);
            net::raise_for_status(resp);
            std::string etag = etag::of_reply(resp);
            const dataparts::EtagCheck check = dataparts::check_etag(etag, part.md5);
            if (check == dataparts::EtagCheck::kContradicts) {
                std::string msg = "part " + std::to_string(n) + " ETag " + etag + " != md5 " + part.md5;
                PyErr_SetString(PyExc_RuntimeError, msg.c_str());
                throw py::error_already_set();
            }
            py::str value(etag);
            // An empty ETag is passed back without a warning. The warning is for a non-empty one
            // that is not a verifiable MD5.
            if (check == dataparts::EtagCheck::kUnverifiable && !etag.empty()) {
                bool first;
                {
                    // Other parts of the same upload may run on other threads. The flag is read
                    // and set under the lock, so at most one of them logs.
                    LockHold hold(up.lock);
                    first = !up.warned_nonhex;
                    up.warned_nonhex = true;
                }
                if (first)
                    log("warning",
                        "part %d ETag %r is not a verifiable 32-hex MD5; integrity check skipped "
                        "(further such parts this upload not logged)",
                        pn, value);
            }
            // pn here is the int-converted argument, and the ETag is returned as str.
            return py::make_tuple(pn, value);
        } catch (py::error_already_set& e) {
            // Exceptions that errors::ordinary rejects leave at once, with no retry.
            if (!errors::ordinary(e)) throw;
            interrupt::raise_if_stopped();  // a request broken off by the stop
            // attempts() is read on each failure. With a setting of 3, failures on attempts 0 and
            // 1 are retried and a failure on attempt 2 is raised.
            if (!transient(up, e.value()) || attempt >= attempts() - 1) throw;
            // The wait goes through interrupt::sleep, so a stop during backoff ends it.
            interrupt::sleep(py::float_(dataparts::backoff_seconds(attempt)));
        }
    }
}

}  // namespace

// The lambda holds its own copy of the shared_ptr, so the PartUpload lives as long as the returned
// function.
py::object part_put_function(std::shared_ptr<PartUpload> up) {
    return py::cpp_function([up](py::object pn, py::object url) { return put_part(*up, pn, url); },
                            py::name("_put_part"), py::arg("pn"), py::arg("url"));
}

}  // namespace brivel::spillbox
