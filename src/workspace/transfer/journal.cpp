#include "workspace/transfer/journal.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "common/signature.hpp"
#include "workspace/cache_dir.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/multipart_attempt.hpp"

namespace brivel::workspace {
namespace {

py::object upload_journal_dir() { return cache_subdir(kUploadsFolder); }

py::tuple no_journal() { return py::make_tuple(py::none(), py::list()); }

// A journal is only ever a saving: whatever cannot be read counts as no journal, and a
// line cut off by a crash loses only that line.
py::tuple read_journal_state(const sig::Bound& v) {
    py::object text;
    bool read = false;
    errors::best_effort([&] {
        text = v[0].attr("read_text")().attr("strip")();
        read = true;
    });
    if (!read || !args::truthy(text)) return no_journal();
    py::object json = ns::import("json");

    // The older whole-file form: one object holding its records under "completed".
    bool whole = false;
    py::tuple result;
    errors::best_effort([&] {
        py::object doc = json.attr("loads")(text);
        if (!PyDict_CheckExact(doc.ptr())) return;
        py::object recs = doc.attr("get")("completed");
        py::object source = args::truthy(recs) ? recs : py::list();
        PyObject* copy = PySequence_List(source.ptr());  // a new list, never the document's own
        if (!copy) throw py::error_already_set();
        result = py::make_tuple(doc, py::reinterpret_steal<py::list>(copy));
        whole = true;
    });
    if (whole) return result;

    py::object header = py::none();
    py::list records;
    for (py::handle raw : text.attr("splitlines")()) {
        py::object line = raw.attr("strip")();
        if (!args::truthy(line)) continue;
        py::object value;
        bool parsed = false;
        errors::best_effort([&] {
            value = json.attr("loads")(line);
            parsed = true;
        });
        if (!parsed) continue;
        if (header.is_none()) {
            header = args::expect(value, &PyDict_Type);  // null leaves the header unset
            continue;
        }
        if (PyDict_CheckExact(value.ptr()) && value.contains("part")) records.append(value);
    }
    return py::make_tuple(header, records);
}

py::object dumps(py::handle obj) { return ns::import("json").attr("dumps")(obj); }

py::dict part_line(py::handle pn, py::handle etag, py::handle ck) {
    py::dict line;
    line["part"] = pn;
    line["etag"] = etag;
    line["checksum"] = ck;
    return line;
}

// How often a waiter asks for the file lock of another process again.
constexpr std::chrono::milliseconds kFileLockPoll{20};

// The journals that this thread's holds took, each with the generation it was taken in: an
// attempt that a fork left running in the child finds its hold's taken before the fork.
struct HeldHere {
    PyObject* journal;
    std::uint64_t generation;
    const JournalHold* hold;
};
thread_local std::vector<HeldHere> held_here;

std::shared_ptr<content_lock::Gates> journal_gates() {
    auto& gates = state().journal_gates;
    if (!gates) gates = std::make_shared<content_lock::Gates>();
    return gates;
}

// The journal's file name; none for a journal that is no path (a replaced
// _upload_journal_dir may give one), which is then used without a hold.
std::optional<std::string> journal_name(const py::object& journal) {
    try {
        return fspath::encode(journal).bytes;
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e)) throw;
        return std::nullopt;
    }
}

}  // namespace

JournalHold::JournalHold(const py::object& journal, bool wait) : journal_(journal), wait_(wait) {
    std::optional<std::string> name = journal_name(journal);
    if (!name) return;
    path_ = std::move(*name);
    gates_ = journal_gates();
    generation_ = content_lock::generation();
    // What the call starts while it holds the journal (its pools' tasks) works for this hold.
    auto call = std::make_shared<cancel::Token>(interrupt::ambient(), true);
    using Entry = content_lock::Gates::Entry;
    try {
        interrupt::run([&](const cancel::Token& stop) {
            const Entry entry = gates_->enter(path_, stop, interrupt::kSignalPoll, call.get(), wait_);
            entered_ = entry != Entry::stopped && entry != Entry::busy;
            owner_ = entry == Entry::first || entry == Entry::beside;
            if (!owner_) return;
            // A thread that holds another journal already, or works for a call that does,
            // takes this one only when it is free at once, and else goes on without it: user
            // code run inside one hold (a subclass's hook) that uploads another content never
            // waits for a thread that may be waiting for it. A file system without locks
            // leaves the gate alone to serve.
            waits_ = entry == Entry::first && wait_;
            if (file_.acquire(path_, stop, kFileLockPoll, waits_) == EWOULDBLOCK) {
                owner_ = entered_ = false;
                gates_->leave(path_);
            }
        });
    } catch (...) {
        leave();
        throw;
    }
    if (!owner_) return;
    held_here.push_back({journal_.ptr(), generation_, this});
    scope_.emplace(std::move(call));
}

bool JournalHold::held() const noexcept { return owner_ && generation_ == content_lock::generation(); }

bool JournalHold::locked() const noexcept { return held() && file_.held(); }

py::object JournalHold::journal() const { return !gates_ || held() ? journal_ : py::none(); }

void JournalHold::renew() {
    if (!held()) return;
    interrupt::run([&](const cancel::Token& stop) { file_.acquire(path_, stop, kFileLockPoll, waits_); });
}

void JournalHold::leave() noexcept {
    if (entered_ || file_.held()) {
        gil::Release nogil;  // the cache directory may be on a network file system
        file_.release();
        if (entered_) gates_->leave(path_);
    }
    entered_ = owner_ = false;
    if (!scope_) return;
    for (auto it = held_here.end(); it != held_here.begin();) {
        if ((--it)->journal == journal_.ptr()) {
            held_here.erase(it);
            break;
        }
    }
    // Only now: the gate's entry names this hold's token until it is gone, and a token made
    // at the same address while it was still named would pass for one that works for it.
    scope_.reset();
}

JournalHold::~JournalHold() { leave(); }

bool journal_usable(py::handle journal) {
    if (journal.is_none()) return false;
    for (auto it = held_here.rbegin(); it != held_here.rend(); ++it)
        if (it->journal == journal.ptr()) return it->generation == content_lock::generation();
    return true;  // an attempt called with a journal of its caller's own
}

bool journal_locked(py::handle journal) {
    if (journal.is_none()) return false;
    for (auto it = held_here.rbegin(); it != held_here.rend(); ++it)
        if (it->journal == journal.ptr()) return it->generation == content_lock::generation() && it->hold->locked();
    return true;
}

py::object journal_file(py::handle path) {
    py::object file = py::none();
    errors::best_effort([&] {
        py::object os = ns::import("os");
        py::object text = os.attr("fsdecode")(path);
        if (!PyUnicode_CheckExact(text.ptr())) return;
        // An absolute path is kept as it is written, so that the same path gives the same
        // text however often it is asked for; a relative one names the file it names now.
        const bool absolute = PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '/';
        file = absolute ? text : os.attr("path").attr("abspath")(text);
    });
    return file;
}

void Attempt::write_journal_header() {
    if (!journal_usable(journal)) return;
    errors::best_effort([&] {
        py::dict header;
        header["upload_id"] = upload_id;
        header["part_size"] = py::int_(part_size);
        header["checksum_parts"] = py::bool_(checksum_parts);
        // A later sync of this file that no longer holds this content drops the upload.
        if (py::object file = journal_file(path); !file.is_none()) header["file"] = file;
        py::list lines;
        lines.append(dumps(header));
        py::list order = ns::import("builtins").attr("sorted")(completed);
        for (py::handle pn : order) lines.append(dumps(part_line(pn, completed[pn], checksums.attr("get")(pn))));
        py::str text = py::str("\n").attr("join")(lines);
        journal.attr("write_text")(text + py::str("\n"));
    });
}

void Attempt::append_part(py::handle pn, py::handle etag, py::handle ck) {
    if (!journal_usable(journal)) return;
    errors::best_effort([&] {
        py::object line = dumps(part_line(pn, etag, ck)) + py::str("\n");
        py::object f = ns::import("builtins").attr("open")(journal, "a");
        try {
            f.attr("write")(line);
        } catch (...) {
            errors::best_effort([&] { f.attr("close")(); });
            throw;
        }
        f.attr("close")();
    });
}

void define_upload_journal(py::module_& m) {
    sig::def(m, "_upload_journal_dir", {},
             "The `uploads` subdirectory of the cache directory (BRIVEL_CACHE_DIR, else\n"
             "~/.brivel_cache), created when missing; a failure to create it is ignored.",
             [](const sig::Bound&) { return upload_journal_dir(); });
    sig::def(m, "_read_journal_state", {sig::arg("journal")},
             "Returns (header or None, records) of an upload journal: the first JSON object is the\n"
             "header, every later object with \"part\" a record. Unreadable or empty files give\n"
             "(None, []), unparsable lines "
             "are skipped; a first value that is not an object raises TypeError.",
             &read_journal_state);
}

}  // namespace brivel::workspace
