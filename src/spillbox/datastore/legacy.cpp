// The last path: the whole payload in one POST to the data API, streamed in chunks when
// there is a progress object to report to.
#include "common/args.hpp"
#include "common/net/client.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "spillbox/api.hpp"
#include "spillbox/config.hpp"
#include "spillbox/datastore/stream.hpp"
#include "spillbox/datastore/transports.hpp"

namespace brivel::spillbox {
namespace {

using namespace pybind11::literals;

// Builds the bearer headers with the payload's type and length, sends the payload as byte_chunks,
// or through _stream_bytes when there is a progress object, and returns the reply's data key.
py::object upload_legacy(const TransportArgs& a) {
    py::handle self = a.self;
    py::object httpx = ns::import("httpx");
    py::dict headers = bearer(self);
    headers["Content-Type"] = "application/octet-stream";
    headers["Content-Length"] = to_str(a.size);
    py::object body = byte_chunks(a.serialized, 0, -1);
    if (!a.progress.is_none()) {
        py::object progress = a.progress;
        // _stream_bytes reports a (sent, total) pair; the adapter passes only the sent count to
        // progress.update and drops the total.
        py::cpp_function adapter([progress](py::object sent, py::object) { return progress.attr("update")(sent); },
                                 py::name("<lambda>"), py::arg("sent"), py::arg("_total"));
        body = ns::call("_stream_bytes", a.serialized, "on_progress"_a = adapter);
    }
    py::object resp = net::request(httpx, "post", api_url(self, "/v1/data/upload"), "content"_a = body,
                                   "headers"_a = headers, "timeout"_a = a.upload_timeout);
    // Any status but 200, other 2xx codes included, counts as a failed upload.
    if (status_of(resp) != 200) {
        // Only the first 200 characters of the reply body go into the warning.
        py::object text = resp.attr("text")[py::slice(0, 200, 1)];
        log("warning", "Data upload failed: %d %s", resp.attr("status_code"), text);
        return py::none();
    }
    // The key is read with get, so a 200 reply without data_key yields None rather than a
    // KeyError.
    return args::expect(resp.attr("json")().attr("get")("data_key"), &PyUnicode_Type);
}

}  // namespace

void bind_legacy_upload(py::handle cls) {
    def_transport(cls, "_upload_legacy",
                  "POSTs the payload to the data API's /v1/data/upload and returns the data key of\n"
                  "a 200 reply (None when it names none); None with a warning for another status.",
                  &upload_legacy);
}

}  // namespace brivel::spillbox
