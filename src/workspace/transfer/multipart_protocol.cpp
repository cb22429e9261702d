// The four job-API calls of the multipart protocol. They keep no state: the upload id, the
// part numbers, ETags and checksums belong to the caller.
#include "workspace/transfer/multipart_protocol.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/net/break_off.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/client.hpp"

namespace brivel::workspace {
namespace {

using namespace pybind11::literals;

// api_url + endpoint, joined as they are: the server names the paths.
py::object endpoint_url(py::handle self, py::handle endpoint) {
    // The path is appended with Python `+` and nothing between, so the endpoint must carry its own
    // leading slash; a missing or doubled one reaches the server as given.
    py::object base = self.attr("api_url");
    return base + py::reinterpret_borrow<py::object>(endpoint);
}

// This is the body that presign, complete and abort share; create sends only `sha`, since no
// upload id exists yet.
py::dict upload_body(py::handle sha, py::handle upload_id) {
    py::dict body;
    body["sha"] = sha;
    body["upload_id"] = upload_id;
    return body;
}

py::object multipart_create(py::object self, const sig::Bound& v) {
    // Every argument is type-checked before any request, so a wrong type raises here and sends
    // nothing.
    args::exact_str(v[0], "endpoint");
    args::exact_str(v[1], "sha");
    py::dict body;
    body["sha"] = v[1];
    return api_post(self, endpoint_url(self, v[0]), body);
}

py::object multipart_presign_parts(py::object self, const sig::Bound& v) {
    py::object checksums = v[4];
    args::exact_str(v[0], "endpoint");
    args::exact_str(v[1], "sha");
    args::exact_str(v[2], "upload_id");
    args::exact_list(v[3], "part_numbers");
    args::exact_dict(checksums, "checksums", true);
    py::dict body = upload_body(v[1], v[2]);
    body["part_numbers"] = v[3];
    // Both None and an empty dict leave the key out, so the server binds no URL to a checksum
    // unless at least one part has one.
    if (!checksums.is_none() && PyDict_GET_SIZE(checksums.ptr()) > 0) body["checksums"] = checksums;
    py::object reply = api_post_json(self, endpoint_url(self, v[0]), body);
    // A falsy reply, such as null or an empty body, becomes `{}`, so `.get` still works. The
    // result is then an empty URL map rather than an AttributeError.
    if (!args::truthy(reply)) reply = py::dict();
    return args::expect(reply.attr("get")("urls", py::dict()), &PyDict_Type);
}

py::object multipart_complete(py::object self, const sig::Bound& v) {
    args::exact_str(v[0], "endpoint");
    args::exact_str(v[1], "sha");
    args::exact_str(v[2], "upload_id");
    // The order and contents of `parts` are passed through unchecked; the server judges them.
    args::exact_list(v[3], "parts");
    py::dict body = upload_body(v[1], v[2]);
    body["parts"] = v[3];
    return api_post(self, endpoint_url(self, v[0]), body);
}

// Best effort: the upload has already failed, and the server reclaims what it keeps.
void multipart_abort(py::object self, const sig::Bound& v) {
    args::exact_str(v[0], "endpoint");
    args::exact_str(v[1], "sha");
    args::exact_str(v[2], "upload_id");
    // Only the request is covered by best_effort, so a type error from the checks above still
    // raises. The returned reply is dropped, so an error status is ignored too.
    errors::best_effort([&] { send_abort(self, v[0], v[1], v[2]); });
}

}  // namespace

py::object send_abort(py::handle self, py::handle endpoint, py::handle sha, py::handle upload_id,
                      std::optional<double> timeout) {
    // The client is asked for again on each abort rather than kept.
    py::object pool = self.attr("_api_http_client")();
    py::dict kwargs;
    kwargs["json"] = upload_body(sha, upload_id);
    kwargs["headers"] = self.attr("_headers")();
    // Tagged, as the other job-API requests, so that a stopped pool of the sending thread
    // breaks it off; a pool of another kind gets the call as documented.
    if (py::type::handle_of(pool).is(ns::get("httpx").attr("Client"))) {
        kwargs["extensions"] = net::request_tag();
        // For example, abort_interrupted passes 1.0, which bounds this one request to a second in
        // place of the pool's own time-out.
        if (timeout) kwargs["timeout"] = *timeout;
    }
    return pool.attr("post")(endpoint_url(self, endpoint), **kwargs);
}

void bind_multipart_protocol(py::handle cls) {
    sig::method(cls, "multipart_create", {sig::arg("endpoint"), sig::arg("sha")},
                "Opens a multipart upload of blob `sha` at the job-API path `endpoint`. Returns the\n"
                "reply: {\"skip\": true} when the object is stored already, else one with \"upload_id\".\n"
                "Raises the HTTP client's status or transport error.", &multipart_create);
    sig::method(cls, "multipart_presign_parts", {sig::arg("endpoint"), sig::arg("sha"), sig::arg("upload_id"), sig::arg("part_numbers"),
                 sig::arg("checksums", "None")},
                "Presigns the parts `part_numbers` (a list) of an upload; `checksums` maps the decimal\n"
                "part number to the part's base64 SHA-256 and binds each URL to it. Returns the\n"
                "reply's \"urls\": decimal part number to presigned PUT URL.", &multipart_presign_parts);
    sig::method(cls, "multipart_complete", {sig::arg("endpoint"), sig::arg("sha"), sig::arg("upload_id"), sig::arg("parts")},
                "Completes an upload from `parts`, a list of {\"PartNumber\", \"ETag\"[, \"ChecksumSHA256\"]}\n"
                "in ascending order. Raises the status error when the server refuses.", &multipart_complete);
    sig::method(cls, "multipart_abort", {sig::arg("endpoint"), sig::arg("sha"), sig::arg("upload_id")},
                "Gives an upload up, best effort: every ordinary error of the request is ignored.", &multipart_abort);
    // Keeping the class's own method lets abort_interrupted tell, through own_method, whether a
    // subclass replaced multipart_abort. It calls send_abort with its short time-out only when the
    // method was not replaced.
    state().multipart_abort = py::getattr(cls, "multipart_abort");
}

}  // namespace brivel::workspace
