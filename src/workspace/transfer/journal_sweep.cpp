#include "workspace/transfer/journal_sweep.hpp"

#include <optional>
#include <string>
#include <vector>

#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "core/journal_heads.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/journal.hpp"
#include "workspace/transfer/multipart_protocol.hpp"

namespace brivel::workspace {
namespace {

// What a journal's header says: the upload it names, and the file it was made for (None in
// a journal of the older form).
struct Header {
    py::object upload_id;  // non-empty str
    py::object file;       // str or None
};

std::optional<Header> parse(const std::string& line) {
    std::optional<Header> out;
    errors::best_effort([&] {
        py::object header = ns::import("json").attr("loads")(py::bytes(line));
        if (!PyDict_CheckExact(header.ptr())) return;
        py::object id = header.attr("get")("upload_id"), file = header.attr("get")("file");
        if (!PyUnicode_CheckExact(id.ptr()) || PyUnicode_GET_LENGTH(id.ptr()) == 0) return;
        out = Header{id, PyUnicode_CheckExact(file.ptr()) ? file : py::none()};
    });
    return out;
}

// The header of the journal at `path` as it is now.
std::optional<Header> header_now(const std::string& path) {
    std::string line;
    bool read;
    {
        gil::Release nogil;  // the cache directory may be on a network file system
        read = journal_heads::head(path, line);
    }
    return read ? parse(line) : std::nullopt;
}

struct Left {
    py::str sha;
    Header header;
};

// Aborts the upload; false when the store may still keep it: the request got no answer, or
// the server's own failure (5xx). The class's own abort says nothing of either, and is sent
// here as it would send it; a replaced one is called, and only what it raises counts.
bool abort_upload(py::handle client, py::handle endpoint, const Left& l) {
    bool done = false;
    errors::best_effort([&] {
        py::object abort = client.attr("multipart_abort");
        if (!own_method(abort, client, state().multipart_abort)) {
            abort(endpoint, l.sha, l.header.upload_id);
            done = true;
            return;
        }
        py::object status = attr::or_none(send_abort(client, endpoint, l.sha, l.header.upload_id), "status_code");
        done = !PyLong_Check(status.ptr()) || status < py::int_(500);
    });
    return done;
}

// The journals in `dir` that name an upload of a content this sync will not send.
std::vector<Left> not_wanted(const std::string& dir, const py::set& wanted) {
    std::vector<journal_heads::Head> heads;
    // A listing that fails (no directory yet) finds nothing.
    interrupt::run([&](const cancel::Token& stop) { return journal_heads::read(dir, heads, &stop); });
    std::vector<Left> out;
    for (const journal_heads::Head& head : heads) {
        py::str sha(head.sha);
        if (wanted.contains(sha)) continue;
        if (std::optional<Header> header = parse(head.line)) out.push_back({sha, *header});
    }
    return out;
}

}  // namespace

void sweep_journals(py::handle client, py::handle built, const py::set& wanted, py::handle abort_endpoint) {
    py::object files = attr::or_none(built, "files");
    if (!PyList_CheckExact(files.ptr())) return;  // a manifest not made by the build: nothing to match
    py::object dir = ns::call("_upload_journal_dir");
    std::optional<fspath::Encoded> dir_name;
    errors::best_effort([&] { dir_name = fspath::encode(dir); });
    if (!dir_name) return;
    std::vector<Left> left = not_wanted(dir_name->bytes, wanted);
    if (left.empty()) return;

    py::set held, listed;  // this sync's contents, and its files as journals record them
    for (py::handle mf : files) {
        py::object sha = attr::or_none(mf, "sha256");
        if (PyUnicode_CheckExact(sha.ptr())) held.add(sha);
        py::object file = journal_file(attr::or_none(mf, "local_path"));
        if (!file.is_none()) listed.add(file);
    }
    for (const Left& l : left) {
        // Made for a file of this sync, which holds another content now; or of a content of
        // this sync that the store has already. Else another sync's.
        if (!held.contains(l.sha) && (l.header.file.is_none() || !listed.contains(l.header.file))) continue;
        py::object journal;  // the path its uploads hold it under, as upload_blob_multipart makes it
        errors::best_effort([&] { journal = dir.attr("__truediv__")(l.sha + py::str(".json")); });
        if (!journal) return;
        JournalHold hold(journal, false);
        if (!hold.locked()) continue;
        // Under the lock: its upload may have ended since, and another taken its place.
        std::optional<Header> now = header_now(fspath::encode(journal).bytes);
        if (!now || !now->upload_id.equal(l.header.upload_id)) continue;
        const bool aborted = abort_upload(client, abort_endpoint, l);
        interrupt::raise_if_stopped();
        if (!aborted) return;
        // Not in a child forked meanwhile (by a hook of the abort): the journal is the parent's.
        if (hold.locked()) errors::best_effort([&] { journal.attr("unlink")(); });
    }
}

}  // namespace brivel::workspace
