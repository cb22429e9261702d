// Whole-file upload to a presigned URL: one PUT per attempt (a small file sent from memory, a
// larger one streamed), a fresh URL when the old one has expired, a randomised pause after a
// transient failure.
#include <optional>
#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "core/digest.hpp"
#include "core/filereader.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/client.hpp"
#include "workspace/transfer/file_stream.hpp"
#include "workspace/transfer/retry.hpp"

namespace brivel::workspace {
namespace {

using namespace pybind11::literals;

// Files up to this size go out as one bytes body, read whole from memory with the GIL held:
// that takes microseconds, less than handing the GIL to one of dozens of waiting upload
// workers and queueing behind them to get it back, and the buffer is smaller than one chunk
// of the streamed body that larger files get.
constexpr std::uint64_t kWholeFileBytes = std::uint64_t{256} << 10;
// A file whose content is checked is also hashed with the GIL held, which takes longer: the
// bound keeps that near the cost of a hand-off.
constexpr std::uint64_t kWholeCheckedBytes = std::uint64_t{64} << 10;

// The content of a small regular file of `size` bytes that is in memory and (with
// `expected_hex`) still hashes to it; None for every other file, which the streamed body
// handles as it always has: with the GIL released while it waits for the disk, and refusing
// a changed file before the body's end.
py::object whole_body(const fspath::Encoded& file, std::uint64_t size, const std::string& expected_hex) {
    if (size > (expected_hex.empty() ? kWholeFileBytes : kWholeCheckedBytes)) return py::none();
    py::object body = steal_or_throw(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* bytes = PyBytes_AS_STRING(body.ptr());
    int err = files::read_at_once(file.c_str(), bytes, static_cast<std::size_t>(size));
    if (err == files::kNotAtOnce) return py::none();
    if (err) errors::raise_errno(err, file.name);
    if (!expected_hex.empty()) {
        digest::Sha256Raw raw = digest::sha256(bytes, static_cast<std::size_t>(size));
        if (digest::hex(raw.data(), raw.size()) != expected_hex) return py::none();
    }
    return body;
}

// One attempt. Size and content are taken afresh, so a retry after the file changed sends
// what is on disk now, with a matching Content-Length.
void put_once(py::handle self, py::handle url, py::handle path, py::handle checksum_b64,
              const std::string& expected_hex) {
    py::dict headers;
    if (!checksum_b64.is_none() && PyUnicode_GET_LENGTH(checksum_b64.ptr()) > 0)
        headers["x-amz-checksum-sha256"] = checksum_b64;
    fspath::Encoded file = fspath::encode(path);
    std::uint64_t size = 0;
    // A stat is too short to be worth a hand-off of the GIL, as is a small file's read below.
    if (int err = files::stat_size(file.c_str(), size)) errors::raise_errno(err, file.name);
    headers["Content-Length"] = py::str(std::to_string(size));
    py::object pool = self.attr("_transfer_http_client")();
    py::object content = whole_body(file, size, expected_hex);
    std::optional<FileStream> stream;
    if (content.is_none()) content = stream.emplace(file, path, expected_hex).body();
    py::object resp = pool.attr("put")(url, "content"_a = content, "headers"_a = headers);
    resp.attr("raise_for_status")();
}

// The single PUT with its retries. A non-empty `expected_hex` (the hash upload_blob has just
// verified) is checked again on the bytes that go out, so an edit after the check fails the
// PUT instead of storing other bytes under that hash.
void put_with_retries(py::object self, py::object put_url, py::object path, py::object checksum_b64,
                      py::object remint, const std::string& expected_hex) {
    args::exact_str(put_url, "put_url");
    args::exact_str(checksum_b64, "checksum_b64", true);
    retry_put(put_url, remint, false, [&](py::handle url) {
        put_once(self, url, path, checksum_b64, expected_hex);
        return py::none();
    });
}

void upload_blob(py::object self, py::object put_url, py::object path, py::object sha256) {
    args::exact_str(put_url, "put_url");
    args::exact_str(sha256, "sha256", true);
    std::string verified;
    if (!sha256.is_none()) {
        // The manifest's hash may be stale; what goes out must be what the server expects.
        py::object got = ns::call("_sha256_file", path)[py::int_(0)];
        if (!got.equal(sha256)) raise_changed_content(path, sha256, got);
        verified = sha256.cast<std::string>();
    }
    // The class's own upload_blob_single gets the verified hash; an override is called as
    // the public method, with the arguments it documents.
    py::object single = self.attr("upload_blob_single");
    if (own_method(single, self, state().upload_blob_single))
        return put_with_retries(self, put_url, path, py::none(), py::none(), verified);
    single(put_url, path, "checksum_b64"_a = py::none());
}

}  // namespace

void bind_single_put(py::handle cls) {
    sig::method(cls, "upload_blob", {sig::arg("put_url"), sig::arg("path"), sig::kw("sha256", "None")},
                "Upload the file at `path` to the presigned URL `put_url` with one PUT.\n\n"
                "With `sha256`, the file is hashed first and must still have that hash, and it is checked\n"
                "again as it is sent; otherwise RuntimeError \"Local file ... changed during upload\".",
                [](py::object self, const sig::Bound& a) { upload_blob(self, a[0], a[1], a[2]); });
    sig::method(cls, "upload_blob_single",
                {sig::arg("put_url"), sig::arg("path"), sig::kw("checksum_b64", "None"), sig::kw("remint", "None")},
                "Upload the file at `path` with one PUT per attempt: a small file read whole from memory,\n"
                "a larger one streamed.\n\n"
                "checksum_b64: the Base64 SHA-256 sent as x-amz-checksum-sha256, if any.\n"
                "remint: a callable returning a fresh URL when the store says the URL expired.\n"
                "Transient failures are retried up to UPLOAD_MAX_RETRIES attempts; the last error is raised.",
                [](py::object self, const sig::Bound& a) { put_with_retries(self, a[0], a[1], a[2], a[3], std::string()); });
    state().upload_blob_single = py::getattr(cls, "upload_blob_single");
}

}  // namespace brivel::workspace
