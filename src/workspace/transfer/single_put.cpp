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
#include "common/net/retry_rule.hpp"
#include "common/net/status_error.hpp"
#include "common/ns.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "core/digest.hpp"
#include "core/filereader.hpp"
#include "core/fskind.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/checksum.hpp"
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
// A body read whole is hashed with the GIL held up to this size, where that costs about a
// hand-off of the GIL; a larger one without it. A file upload_blob has just verified is sent
// whole only up to this size: it is read and hashed twice.
constexpr std::uint64_t kWholeCheckedBytes = std::uint64_t{64} << 10;

// What the bytes sent must be: the content hash they must have (lower-case hex; empty: no
// check, the store alone judges) and, where the caller knows it, the size of the file it was
// taken from. A file that no longer has them changed since its hash was taken: it is refused
// with the error of every road (raise_changed_content), found by this process's own read,
// and never sent again, since no attempt can succeed.
struct Expected {
    std::string hex;
    long long size = -1;      // -1: unknown
    bool verified = false;    // upload_blob has just hashed the file
    bool store_hashes = false;  // the checksum header names `hex`: the store hashes the body itself
};

// What one attempt sends: the file's size now, and its whole content, or None for a file
// left to the streamed body (a larger or irregular one, one being written, one not in memory
// or whose open or read failed), which waits for the disk with the GIL released and refuses
// a changed file before the body's end.
struct Body {
    std::uint64_t size = 0;
    py::object content;
    std::optional<files::Found> found;  // the regular file stat'ed: the streamed body reads no other
};

// On a local block or memory file system the lookup, the stat, the open and a read from
// memory take microseconds with the GIL held, less than handing the GIL to one of dozens of
// waiting upload workers and queueing behind them to get it back. Anywhere else each of them
// may wait for a network or a user-space server (or a directory not yet classified may be
// such a place): they all run in one release of the GIL instead.
// A file of a manifest that the build did not reach through a symbolic link is read through
// none (`links` false): a link in its place may lead out of the project.
Body take_body(const fspath::Encoded& file, py::handle label, std::uint64_t limit, bool links) {
    auto& kinds = state().dir_kinds;
    const auto now = files::DirKinds::Clock::now();
    const std::string_view dir = files::parent_of(file.bytes);
    files::DirKind kind = kinds.find(dir, now);
    struct stat st {};
    if (kind.kind == files::DirKind::local) {
        // Not followed: a symbolic link, or a mount point, may lead off this file system.
        if (::lstat(file.c_str(), &st) != 0) errors::raise_errno(errno, file.name);
        if (S_ISLNK(st.st_mode) && !links) raise_replaced_file(file, label);
        if (!S_ISLNK(st.st_mode) && st.st_dev == kind.dev) {
            Body out{static_cast<std::uint64_t>(st.st_size), py::none(), std::nullopt};
            if (S_ISREG(st.st_mode)) out.found = files::found_of(st, false);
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
        err = files::read_small(file.c_str(), limit, st, content, !links);
    }
    if (classify) kinds.remember(dir, kind, now);
    if (err == files::kReplaced) raise_replaced_file(file, label);
    if (err > 0) errors::raise_errno(err, file.name);
    Body out{static_cast<std::uint64_t>(st.st_size), py::none(), std::nullopt};
    if (S_ISREG(st.st_mode)) out.found = files::found_of(st, links);
    if (err == 0) out.content = steal_or_throw(PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size())));
    return out;
}

// Whether the body read whole has the hash `hex`; hashed without the GIL when that costs more
// than a hand-off.
bool has_hash(const Body& body, const std::string& hex) {
    const char* bytes = PyBytes_AS_STRING(body.content.ptr());
    const auto n = static_cast<std::size_t>(body.size);
    digest::Sha256Raw raw;
    if (body.size <= kWholeCheckedBytes) {
        raw = digest::sha256(bytes, n);
    } else {
        // The bytes object is not shared with anyone yet.
        gil::Release nogil;
        raw = digest::sha256(bytes, n);
    }
    return digest::hex(raw.data(), raw.size()) == hex;
}

// Whether the store's refusal `exc` of a body is one that the retry rule may answer by
// sending the body again: a 400 (the store's own checksum mismatch is one), or whatever the
// rule takes for an expired URL.
bool resent_after(py::handle exc) {
    py::object code = net::reply_status(exc);
    if (!code.is_none() && code.equal(py::int_(400))) return true;
    return args::truthy(ns::call("_is_expired_url", exc));
}

// One attempt. Size and content are taken afresh, so a retry after the file changed sends
// what is on disk now, with a matching Content-Length. A path that names no regular file (a
// pipe, a device, after links) is refused before the request, as on every other road: a pipe
// would keep the upload waiting for a writer, a device reading without end.
void put_once(py::handle self, py::handle url, py::handle path, py::handle checksum_b64, const Expected& want) {
    py::dict headers;
    if (!checksum_b64.is_none() && PyUnicode_GET_LENGTH(checksum_b64.ptr()) > 0)
        headers["x-amz-checksum-sha256"] = checksum_b64;
    fspath::Encoded file = fspath::encode(path);
    Body body = take_body(file, path, want.verified ? kWholeCheckedBytes : kWholeFileBytes, links_allowed(file));
    // A streamed body is hashed as it goes out only where the store does not hash it itself:
    // at the speed of a local network, hashing it here too would halve the upload's pace.
    bool hash_stream = !want.hex.empty() && !want.store_hashes;
    if (!want.hex.empty()) {
        // Another size than the manifest's: its content is hashed here and refused before
        // any request (it may have changed back meanwhile: then the body's own check decides).
        if (want.size >= 0 && body.size != static_cast<std::uint64_t>(want.size))
            verify_content(path, py::str(want.hex));
        // A small file's hash is checked here, before anything goes out; a mismatch leaves
        // the file to the streamed body, which reads it again (a write in progress may have
        // ended), hashed, and refuses it before its last byte.
        if (!body.content.is_none() && !has_hash(body, want.hex)) {
            body.content = py::none();
            hash_stream = true;
        }
    }
    headers["Content-Length"] = py::str(std::to_string(body.size));
    py::object pool = self.attr("_transfer_http_client")();
    std::optional<FileStream> stream;
    if (body.content.is_none()) {
        std::optional<std::uint64_t> held;
        if (!want.hex.empty()) held = body.size;
        body.content = stream.emplace(file, path, hash_stream ? want.hex : std::string(), true, held,
                                      body.found ? &*body.found : nullptr).body();
    }
    py::object resp = pool.attr("put")(url, "content"_a = body.content, "headers"_a = headers);
    try {
        net::raise_for_status(resp);
    } catch (py::error_already_set& e) {
        // Streamed unhashed to a store that hashes it: a refusal that could have the file
        // sent again is first held against the file, hashed once more, so that a change is
        // told as on every road, and the file not sent again to a store that refuses it.
        if (stream && !hash_stream && !want.hex.empty() && resent_after(e.value()))
            verify_content(path, py::str(want.hex));
        throw;
    }
}

// The single PUT with its retries. The bytes that go out are checked against the hash that
// upload_blob has just verified (as they go out), or else the one the checksum header names
// (by the store, and here when it refuses them), so that an edit fails the upload here, once,
// instead of storing other bytes under that hash or sending the file again to a store that
// refuses it each time.
void put_with_retries(py::handle self, py::handle put_url, py::handle path, py::handle checksum_b64,
                      py::handle remint, Expected want) {
    args::exact_str(put_url, "put_url");
    args::exact_str(checksum_b64, "checksum_b64", true);
    if (want.hex.empty()) {
        want.hex = checksum_hex(checksum_b64);
        want.store_hashes = !want.hex.empty();
    }
    retry_put(py::reinterpret_borrow<py::object>(put_url), remint, false, [&](py::handle url) {
        put_once(self, url, path, checksum_b64, want);
        return py::none();
    });
}

// The instance's upload_blob_single. The class's own gets what only this module's callers
// give it (the hash just verified, the manifest's size); an override is called as the
// public method, with the arguments it documents.
void call_single(py::handle self, py::handle url, py::handle path, py::handle checksum_b64, py::handle remint,
                 const Expected& want) {
    py::object single = self.attr("upload_blob_single");
    if (own_method(single, self, state().upload_blob_single))
        return put_with_retries(self, url, path, checksum_b64, remint, want);
    if (remint.is_none())
        single(url, path, "checksum_b64"_a = checksum_b64);
    else
        single(url, path, "checksum_b64"_a = checksum_b64, "remint"_a = remint);
}

void upload_blob(py::object self, py::object put_url, py::object path, py::object sha256) {
    args::exact_str(put_url, "put_url");
    args::exact_str(sha256, "sha256", true);
    Expected want;
    if (!sha256.is_none()) {
        // The manifest's hash may be stale; what goes out must be what the server expects.
        verify_content(path, sha256);
        want.hex = sha256.cast<std::string>();
        want.verified = true;
    }
    call_single(self, put_url, path, py::none(), py::none(), want);
}

}  // namespace

void upload_manifest_file(py::handle self, py::handle put_url, py::handle path, py::handle checksum_b64,
                          py::handle remint, long long size) {
    Expected want;
    want.size = size;
    call_single(self, put_url, path, checksum_b64, remint, want);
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
                "checksum_b64: the Base64 SHA-256 sent as x-amz-checksum-sha256, if any. When the store\n"
                "  refuses the bytes, the file is hashed: one that no longer has that hash raises\n"
                "  RuntimeError \"Local file ... changed during upload\", and is not sent again.\n"
                "remint: a callable returning a fresh URL when the store says the URL expired.\n"
                "Transient failures are retried up to UPLOAD_MAX_RETRIES attempts; the last error is raised.\n"
                "A path that names no regular file (a pipe or a device, links followed) is refused before\n"
                "any request with OSError(EINVAL, \"Not a regular file\").",
                [](py::object self, const sig::Bound& a) { put_with_retries(self, a[0], a[1], a[2], a[3], Expected()); });
    state().upload_blob_single = py::getattr(cls, "upload_blob_single");
}

}  // namespace brivel::workspace
