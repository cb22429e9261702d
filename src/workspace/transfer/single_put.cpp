// Whole-file upload to a presigned URL: one PUT per attempt (a small file sent from memory, a
// larger one streamed), a fresh URL when the old one has expired, a randomised pause after a
// transient failure.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/gil.hpp"
#include "common/net/status_error.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "core/digest.hpp"
#include "core/filereader.hpp"
#include "core/fskind.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/client.hpp"
#include "workspace/transfer/file_claim.hpp"
#include "workspace/transfer/file_stream.hpp"
#include "workspace/transfer/retry.hpp"

namespace brivel::workspace {
namespace {

using namespace pybind11::literals;

// Files up to this size go out as one bytes body read whole, and the buffer is smaller than
// one chunk of the streamed body that larger files get.
constexpr std::uint64_t kWholeFileBytes = std::uint64_t{256} << 10;
// A file whose content is checked is also hashed with the GIL held, which takes longer: the
// bound keeps that near the cost of a hand-off of the GIL.
constexpr std::uint64_t kWholeCheckedBytes = std::uint64_t{64} << 10;

// What one attempt sends: the file's size now, and its whole content, or None for a file
// left to the streamed body (a larger or irregular one, one being written, one not in memory
// or whose open or read failed), which waits for the disk with the GIL released and refuses
// a changed file before the body's end.
struct Body {
    std::uint64_t size = 0;
    py::object content;
};

// On a local block or memory file system the lookup, the stat, the open and a read from
// memory take microseconds with the GIL held, less than handing the GIL to one of dozens of
// waiting upload workers and queueing behind them to get it back. Anywhere else each of them
// may wait for a network or a user-space server (or a directory not yet classified may be
// such a place): they all run in one release of the GIL instead.
Body take_body(const fspath::Encoded& file, std::uint64_t limit) {
    auto& kinds = state().dir_kinds;
    const auto now = files::DirKinds::Clock::now();
    const std::string_view dir = files::parent_of(file.bytes);
    files::DirKind kind = kinds.find(dir, now);
    struct stat st {};
    if (kind.kind == files::DirKind::local) {
        // Not followed: a symbolic link, or a mount point, may lead off this file system.
        if (::lstat(file.c_str(), &st) != 0) errors::raise_errno(errno, file.name);
        if (!S_ISLNK(st.st_mode) && st.st_dev == kind.dev) {
            Body out{static_cast<std::uint64_t>(st.st_size), py::none()};
            if (!S_ISREG(st.st_mode) || out.size > limit) return out;
            py::object bytes = steal_or_throw(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(out.size)));
            if (files::read_at_once(file.c_str(), PyBytes_AS_STRING(bytes.ptr()), st) == 0) out.content = bytes;
            return out;
        }
    }
    const bool classify = kind.kind == files::DirKind::unknown && !dir.empty();
    const std::string dir_name(classify ? dir : std::string_view());
    std::string content;
    int err;
    {
        gil::Release nogil;
        if (classify) kind = files::classify_dir(dir_name.c_str());
        err = files::read_small(file.c_str(), limit, st, content);
    }
    if (classify) kinds.remember(dir, kind, now);
    if (err > 0) errors::raise_errno(err, file.name);
    Body out{static_cast<std::uint64_t>(st.st_size), py::none()};
    if (err == 0) out.content = steal_or_throw(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
    return out;
}

// One attempt. Size and content are taken afresh, so a retry after the file changed sends
// what is on disk now, with a matching Content-Length. A path that names no regular file (a
// pipe, a device, after links) is refused before the request, as on every other road: a pipe
// would keep the upload waiting for a writer, a device reading without end.
void put_once(py::handle self, py::handle url, py::handle path, py::handle checksum_b64,
              const std::string& expected_hex) {
    py::dict headers;
    if (!checksum_b64.is_none() && PyUnicode_GET_LENGTH(checksum_b64.ptr()) > 0)
        headers["x-amz-checksum-sha256"] = checksum_b64;
    fspath::Encoded file = fspath::encode(path);
    Body body = take_body(file, expected_hex.empty() ? kWholeFileBytes : kWholeCheckedBytes);
    if (!body.content.is_none() && !expected_hex.empty()) {
        // A small file's hash is checked here, before anything goes out; a mismatch leaves
        // the file to the streamed body, which refuses it before its last byte.
        const char* bytes = PyBytes_AS_STRING(body.content.ptr());
        digest::Sha256Raw raw = digest::sha256(bytes, static_cast<std::size_t>(body.size));
        if (digest::hex(raw.data(), raw.size()) != expected_hex) body.content = py::none();
    }
    headers["Content-Length"] = py::str(std::to_string(body.size));
    py::object pool = self.attr("_transfer_http_client")();
    std::optional<FileStream> stream;
    if (body.content.is_none()) body.content = stream.emplace(file, path, expected_hex, true).body();
    py::object resp = pool.attr("put")(url, "content"_a = body.content, "headers"_a = headers);
    net::raise_for_status(resp);
}

// The single PUT with its retries. A non-empty `expected_hex` (the hash upload_blob has just
// verified) is checked again on the bytes that go out, so an edit after the check fails the
// PUT instead of storing other bytes under that hash.
void put_with_retries(py::handle self, py::handle put_url, py::handle path, py::handle checksum_b64,
                      py::handle remint, const std::string& expected_hex) {
    args::exact_str(put_url, "put_url");
    args::exact_str(checksum_b64, "checksum_b64", true);
    retry_put(py::reinterpret_borrow<py::object>(put_url), remint, false, [&](py::handle url) {
        put_once(self, url, path, checksum_b64, expected_hex);
        return py::none();
    });
}

// The instance's upload_blob_single. The class's own gets what only this module's callers
// give it (the hash just verified); an override is called as the public method, with the
// arguments it documents.
void call_single(py::handle self, py::handle url, py::handle path, py::handle checksum_b64, py::handle remint,
                 const std::string& expected_hex) {
    py::object single = self.attr("upload_blob_single");
    if (own_method(single, self, state().upload_blob_single))
        return put_with_retries(self, url, path, checksum_b64, remint, expected_hex);
    if (remint.is_none())
        single(url, path, "checksum_b64"_a = checksum_b64);
    else
        single(url, path, "checksum_b64"_a = checksum_b64, "remint"_a = remint);
}

void upload_blob(py::object self, py::object put_url, py::object path, py::object sha256) {
    args::exact_str(put_url, "put_url");
    args::exact_str(sha256, "sha256", true);
    std::string verified;
    if (!sha256.is_none()) {
        // The manifest's hash may be stale; what goes out must be what the server expects.
        verify_content(path, sha256);
        verified = sha256.cast<std::string>();
    }
    call_single(self, put_url, path, py::none(), py::none(), verified);
}

}  // namespace

void upload_manifest_file(py::handle self, py::handle put_url, py::handle path, py::handle checksum_b64,
                          py::handle remint) {
    call_single(self, put_url, path, checksum_b64, remint, std::string());
}

void bind_single_put(py::handle cls) {
    sig::method(cls, "upload_blob", {sig::arg("put_url"), sig::arg("path"), sig::kw("sha256", "None")},
                "Upload the file at `path` to the presigned URL `put_url` with one PUT.\n\n"
                "With `sha256`, the file is hashed first and must still have that hash, and it is checked\n"
                "again as it is sent; otherwise RuntimeError \"Local file ... changed during upload\".\n"
                "A path that then names no regular file (a pipe or a device, links followed) is refused\n"
                "before any request with OSError(EINVAL, \"Not a regular file\").",
                [](py::object self, const sig::Bound& a) { upload_blob(self, a[0], a[1], a[2]); });
    sig::method(cls, "upload_blob_single",
                {sig::arg("put_url"), sig::arg("path"), sig::kw("checksum_b64", "None"), sig::kw("remint", "None")},
                "Upload the file at `path` with one PUT per attempt: a small file read whole from memory,\n"
                "a larger one streamed.\n\n"
                "checksum_b64: the Base64 SHA-256 sent as x-amz-checksum-sha256, if any.\n"
                "remint: a callable returning a fresh URL when the store says the URL expired.\n"
                "Transient failures are retried up to UPLOAD_MAX_RETRIES attempts; the last error is raised.\n"
                "A path that names no regular file (a pipe or a device, links followed) is refused before\n"
                "any request with OSError(EINVAL, \"Not a regular file\").",
                [](py::object self, const sig::Bound& a) { put_with_retries(self, a[0], a[1], a[2], a[3], std::string()); });
    state().upload_blob_single = py::getattr(cls, "upload_blob_single");
}

}  // namespace brivel::workspace
