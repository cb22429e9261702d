#include "workspace/manifest/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/gc_pause.hpp"
#include "common/gil.hpp"
#include "common/int128.hpp"
#include "common/ns.hpp"
#include "common/signature.hpp"
#include "core/filereader.hpp"
#include "workspace/manifest/ignore.hpp"
#include "workspace/manifest/native_build.hpp"
#include "workspace/manifest/resolve.hpp"
#include "workspace/manifest/walk.hpp"

namespace brivel::workspace {

void check_utf8_name(py::handle local, py::handle relpath, py::handle to) {
    if (args::has_lone_surrogate(relpath) || args::has_lone_surrogate(to))
        fspath::raise_name_not_utf8(local, kNameNotUtf8Remedy);
}

namespace {

py::object slashes(py::handle text) { return text.attr("replace")("\\", "/"); }

// The first field read from a record the caller passed: an object without it is not the
// record expected, and the error says so in the caller's terms rather than as a missing
// attribute.
py::object record_field(py::handle obj, const char* field, const std::string& what, const char* expected) {
    if (py::object v = attr::find(obj, field)) return v;
    args::wrong_record(obj, what.c_str(), expected);
}

// Workspace.outputs other than "auto": Output records, copied. What is not one would be
// lost without a word (the manifest document carries Outputs only), and a string would be
// read letter by letter, so either is refused before any work.
py::list checked_outputs(py::handle outputs) {
    const char* what = "Workspace.outputs";
    const char* expected = "\"auto\" or a list of Output";
    args::not_one_string(outputs, what, expected);
    PyObject* it = PyObject_GetIter(outputs.ptr());
    if (!it && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        args::wrong_record(outputs, what, expected);
    }
    py::list items = new_list(steal_or_throw(it));
    py::object output_cls = ns::get("Output");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle item = PyList_GET_ITEM(items.ptr(), i);
        const std::string where = "Workspace.outputs[" + std::to_string(i) + "]";
        if (!py::isinstance(item, output_cls)) args::wrong_record(item, where.c_str(), "an Output");
        // The manifest carries these as text, save_to as its str.
        args::utf8_text(item.attr("path"), (where + ".path").c_str());
        args::utf8_text(item.attr("pattern"), (where + ".pattern").c_str());
        py::object save_to = item.attr("save_to");
        if (!save_to.is_none()) args::utf8_text(py::str(save_to), (where + ".save_to").c_str());
    }
    return items;
}

// Workspace.uploads, as a list of Upload records whose `local` is a path and whose `to` is
// text or None. Anything else would fail deep in the build, after the root's walk, with an
// error about an attribute of the value (a pathlib.Path given as `to` has no startswith).
py::list checked_uploads(py::handle uploads) {
    py::list items = new_list(uploads);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::handle up = PyList_GET_ITEM(items.ptr(), i);
        const std::string what = "Workspace.uploads[" + std::to_string(i) + "]";
        py::object local = record_field(up, "local", what, "an Upload");
        const bool path_like = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(local.ptr())), "__fspath__");
        if (!PyUnicode_Check(local.ptr()) && !path_like) args::wrong_record(local, "Upload.local", "a str or Path");
        py::object to = record_field(up, "to", what, "an Upload");
        if (args::truthy(to) && !PyUnicode_Check(to.ptr())) args::wrong_record(to, "Upload.to", "a str or None");
        args::utf8_text(to, (what + ".to").c_str());  // it names files in the manifest
    }
    return items;
}

py::object resolved(py::handle value) { return call_method(ns::get("Path")(value), "resolve"); }

// An Upload's file or directory that cannot be opened for reading would ship nothing (its
// walk lists nothing, its file is left out when hashed), so it is refused as a missing one
// is: PermissionError (the OSError of the open's errno) naming it. Only regular files and
// directories are opened: opening a pipe or a device may act on it. A file under a lease is
// not waited for (it is readable: the open only had to wait).
void check_readable(py::handle local) {
    const std::string path = fspath::encode(local).bytes;
    int err = 0;
    {
        gil::Release nogil;  // the file system may be a network or user-space one
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            err = errno;
        } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            else if (errno != EWOULDBLOCK && errno != EINTR)
                err = errno;
        }
    }
    if (err) errors::raise_errno(err, py::str(local), "Upload target cannot be read");
}

// The path of `local` relative to the root, "/"-separated, or its last component when
// there is no root or it lies outside it.
py::object placement(py::handle local, py::handle root) {
    if (!root.is_none()) {
        try {
            return slashes(py::str(local.attr("relative_to")(root)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return local.attr("name");
}

// The step-by-step build: each walk through the namespace's _walk_tree, then the files
// resolved by its _resolve_manifest_files. NativeBuild has the same shape. What the walks
// count is what the manifest lists: each file a walk yields is kept with the bytes it added
// to the counter, and counts only when its relpath is listed; a cap passed asks which files
// will be left out (CapCheck), and the resolution settles it.
class Builder : public CapCheck {
  public:
    Builder(py::object root, py::list ignore) : root_(std::move(root)), ignore_(std::move(ignore)) {
        accumulated_.append(0);
    }

    // Its path was resolved: a link there by the time it is resolved was swapped in since.
    void add_file(py::handle local, py::handle relpath, py::handle to) { take(local, relpath, to, false); }

    // Consumes one walk; `mount` (when set) is the target prefix of an absolute mount.
    void walk(py::handle dir, py::handle base, py::handle follow, py::handle cap, py::handle mount) {
        const std::size_t walk = caps_.size();
        caps_.push_back(py::reinterpret_borrow<py::object>(cap));
        CapCheck::Scope scope(*this, accumulated_);
        py::object items = ns::call("_walk_tree", dir, py::arg("base_rel") = base, py::arg("ignore") = ignore_,
                                    py::arg("follow_symlinks") = follow, py::arg("cap_bytes") = cap,
                                    py::arg("accumulated") = accumulated_);
        Py_ssize_t skip = mount ? PyUnicode_GET_LENGTH(base.ptr()) + 1 : 0;
        std::optional<long long> before = counted();
        // A walk that follows no link found its files as files of their own.
        const bool links = args::truthy(follow);
        auto add = [&](py::handle path, py::handle rel) {
            Py_ssize_t owner;
            if (!mount) {
                owner = take(path, rel, py::none(), links);
            } else {
                py::object below = rel[py::slice(py::int_(skip), py::none(), py::none())];
                owner = take(path, rel, concat(concat(mount, py::str("/")), below), links);
            }
            std::optional<long long> after = counted();
            if (before && after)
                walked_.push_back({owner, *after - *before, walk});
            else
                exact_ = false;
            before = after;
        };
        if (is_walk(items)) {
            py::object path, rel;
            while (walk_step(items, path, rel)) add(path, rel);
            return;
        }
        for (py::handle item : py::iter(items)) {
            auto v = sig::unpack(item, 2);
            add(v[0], v[1]);
        }
    }

    py::object total() const { return listed_ ? int_of(*listed_) : accumulated_[0]; }

    py::object files() {
        py::object files;
        {
            LinkRule rule(pending_, links_);
            files = ns::call("_resolve_manifest_files", pending_, root_);
        }
        if (exact_) settle(files);
        return files;
    }

    bool over(py::handle path, py::handle rel, py::handle cap) override {
        std::optional<__int128> limit = int128_of(cap);
        std::optional<__int128> total = int128_of(accumulated_[0]);
        if (!exact_ || !limit || !total) return true;
        for (std::size_t n = 0; probed_ < walked_.size(); ++probed_, ++n) {
            if ((n & 255) == 255 && PyErr_CheckSignals() < 0) throw py::error_already_set();
            if (left_out(walked_[probed_].owner)) left_out_ += walked_[probed_].size;
        }
        // The last file counted is not yet among them.
        PyObject* owner = PyDict_GetItemWithError(owners_.ptr(), rel.ptr());
        if (!owner && PyErr_Occurred()) throw py::error_already_set();
        const bool last_out = owner ? left_out(PyLong_AsSsize_t(owner)) : probe(path) != 0;
        return !last_out && *total - left_out_ > *limit;
    }

  private:
    struct Walked {
        Py_ssize_t owner;  // the pending item of its relpath
        long long size;    // what it added to the counter
        std::size_t walk;
    };
    py::object root_;
    py::list ignore_;
    py::list pending_;
    py::dict owners_;  // relpath -> index in pending_: the first file under a relpath wins
    py::list accumulated_;
    std::vector<Walked> walked_;
    std::vector<py::object> caps_;  // of each walk
    std::vector<signed char> out_;  // of each pending item: -1 not known yet, 1 left out
    std::vector<char> links_;       // of each pending item: it may be reached through a link
    std::size_t probed_ = 0;        // walked_ items weighed into left_out_
    __int128 left_out_ = 0;
    bool exact_ = true;  // every item's bytes are known (a replaced walk may count otherwise)
    std::optional<__int128> listed_;

    // The pending item of `relpath`, added unless one was already; `links` tells whether its
    // file may be reached through a symbolic link.
    Py_ssize_t take(py::handle local, py::handle relpath, py::handle to, bool links) {
        args::exact_str(relpath, "relpath");
        args::exact_str(to, "to", true);
        check_utf8_name(local, relpath, to);
        py::int_ index(PyList_GET_SIZE(pending_.ptr()));
        PyObject* got = PyDict_SetDefault(owners_.ptr(), relpath.ptr(), index.ptr());
        if (!got) throw py::error_already_set();
        if (got != index.ptr()) return PyLong_AsSsize_t(got);
        pending_.append(py::make_tuple(local, relpath, to));
        out_.push_back(-1);
        links_.push_back(links);
        return PyList_GET_SIZE(pending_.ptr()) - 1;
    }

    // The counter's value, when it is an int that fits.
    std::optional<long long> counted() const {
        int overflow = 0;
        PyObject* v = PyList_GET_SIZE(accumulated_.ptr()) > 0 ? PyList_GET_ITEM(accumulated_.ptr(), 0) : nullptr;
        if (!v || !PyLong_Check(v)) return std::nullopt;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        return n;
    }

    // Opens the file at `path` as its hash will: 0, or why it cannot be.
    static int probe(py::handle path) {
        std::string bytes;
        try {
            bytes = fspath::encode(path).bytes;
        } catch (py::error_already_set&) {
            return 0;  // the resolution meets this error in its turn
        }
        gil::Release nogil;  // the file system may be a network or user-space one
        return files::probe_regular(bytes.c_str());
    }

    // Whether pending item `owner` will be left out, as far as an open tells.
    bool left_out(Py_ssize_t owner) {
        signed char& out = out_[static_cast<std::size_t>(owner)];
        if (out < 0) out = probe(PyTuple_GET_ITEM(PyList_GET_ITEM(pending_.ptr(), owner), 0)) != 0;
        return out > 0;
    }

    // The walked files whose relpath the manifest lists, and their cap.
    void settle(py::handle files) {
        py::set listed;
        try {
            for (py::handle f : files) listed.add(f.attr("relpath"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
            return;  // not records of the module's kind: the counter stays as the walks left it
        }
        __int128 sum = 0;
        for (const Walked& w : walked_) {
            py::handle rel = PyTuple_GET_ITEM(PyList_GET_ITEM(pending_.ptr(), w.owner), 1);
            if (!listed.contains(rel)) continue;
            sum += w.size;
            std::optional<__int128> limit = caps_[w.walk].is_none() ? std::nullopt : int128_of(caps_[w.walk]);
            if (limit && sum > *limit) raise_too_large(caps_[w.walk], rel);
        }
        listed_ = sum;
    }
};

// The root's own files, then the explicit uploads (single files, or directories walked
// under their target), the size and path warnings, then the files stat'ed and hashed.
template <class B>
py::object collect(B& b, py::handle spec, const py::list& uploads, py::handle root) {
    py::object cap = args::to_int(spec.attr("max_size_bytes"), "max_size_bytes", true);
    if (!root.is_none()) b.walk(root, py::str(""), py::bool_(false), cap, py::handle());

    for (py::handle up : uploads) {
        py::object local = resolved(up.attr("local"));
        if (!args::truthy(call_method(local, "exists"))) {
            py::str message = concat(py::str("Upload target does not exist: "), py::str(local));
            PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
            throw py::error_already_set();
        }
        check_readable(local);
        py::object to = up.attr("to");
        bool has_to = args::truthy(to);
        bool absolute = has_to && args::truthy(to.attr("startswith")("/"));
        if (args::truthy(call_method(local, "is_file"))) {
            if (absolute)
                b.add_file(local, concat(py::str("__mounts__/"), to.attr("lstrip")("/")), to);
            else if (has_to)
                b.add_file(local, slashes(to), py::none());
            else
                b.add_file(local, placement(local, root), py::none());
            continue;
        }
        py::object follow = up.attr("follow_symlinks");
        if (absolute) {
            py::object prefix = to.attr("rstrip")("/");
            b.walk(local, concat(py::str("__mounts__"), prefix), follow, cap, prefix);
        } else if (has_to) {
            b.walk(local, slashes(to).attr("rstrip")("/"), follow, cap, py::handle());
        } else {
            b.walk(local, placement(local, root), follow, cap, py::handle());
        }
    }

    // A warning for a large workspace.
    py::object total = b.total();
    if (total >= ns::get("WARN_BYTES")) {
        ns::get("logger").attr("warning")(
            "Workspace is large (%.1f MB). Consider adding entries to .gitignore or using Upload(...) for the "
            "directories you really need.",
            divide(total, py::int_(1048576)));
    }

    // A warning for Windows paths in the upload targets.
    py::object findings = ns::call("detect_windows_absolute_paths", py::arg("uploads") = spec.attr("uploads"));
    if (args::truthy(findings)) ns::call("warn_windows_absolute_paths", findings);

    return b.files();
}

py::object build_manifest(const sig::Bound& a) {
    GcPause gc;  // tens of thousands of paths and records, none of them in a cycle
    py::object spec = a[0];
    py::object extra = a[1];
    // The Workspace argument is checked before any work: a wrong kind of object, then patterns
    // given as one string, then outputs that would be lost, then uploads of the wrong kinds.
    py::object root_field = record_field(spec, "root", "build_manifest() argument 'spec'", "a Workspace");
    check_patterns(spec.attr("ignore"), "Workspace.ignore");
    check_patterns(extra, "extra_ignore");
    // The manifest carries the root on the VM as text.
    args::utf8_text(spec.attr("workspace_root_on_vm"), "Workspace.workspace_root_on_vm");
    py::object outputs_field = spec.attr("outputs");
    const bool auto_outputs = outputs_field.equal(py::str("auto"));
    py::list outputs = auto_outputs ? py::list() : checked_outputs(outputs_field);
    py::list uploads = checked_uploads(spec.attr("uploads"));

    // The project root: found, none, or the given directory.
    py::object root;
    if (root_field.equal(py::str("auto"))) {
        root = ns::call("detect_project_root");
    } else if (root_field.is_none()) {
        root = py::none();
    } else {
        root = resolved(root_field);
        if (!args::truthy(call_method(root, "exists")) || !args::truthy(call_method(root, "is_dir"))) {
            py::str message = concat(py::str("Workspace root does not exist or is not a directory: "), py::str(root));
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
    }

    // Ignore list: the defaults, the root's .gitignore, the Workspace's own patterns, then the extra ones.
    py::list ignore;
    for (py::handle p : ns::get("DEFAULT_IGNORE_PATTERNS")) ignore.append(p);
    if (!root.is_none())
        for (py::handle p : ns::call("load_gitignore", root)) ignore.append(p);
    Py_ssize_t own = 0;
    for (py::handle p : spec.attr("ignore")) {
        // The manifest carries these as text too.
        args::utf8_text(p, ("Workspace.ignore[" + std::to_string(own++) + "]").c_str());
        ignore.append(p);
    }
    if (args::truthy(extra))
        for (py::handle p : extra) ignore.append(p);

    // Natively while every step is the module's own, else step by step.
    py::object files, total;
    if (std::unique_ptr<NativeBuild> native = NativeBuild::start(root, ignore)) {
        files = collect(*native, spec, uploads, root);
        total = native->total();
    } else {
        Builder b(root, ignore);
        files = collect(b, spec, uploads, root);
        total = b.total();
    }

    // The record.
    py::list own_ignore = new_list(spec.attr("ignore"));
    return ns::get("BuiltManifest")(py::arg("workspace_root") = spec.attr("workspace_root_on_vm"),
                                    py::arg("files") = files, py::arg("outputs") = outputs,
                                    py::arg("auto_outputs") = py::bool_(auto_outputs), py::arg("ignore") = own_ignore,
                                    py::arg("total_size_bytes") = total);
}

}  // namespace

void define_build_manifest(py::module_& m) {
    sig::def(m, "build_manifest", {sig::arg("spec"), sig::kw("extra_ignore", "None")},
             "Walk the Workspace `spec` and return its BuiltManifest: the files to mirror (hashed,\n"
             "with the hash cache), the outputs and the ignore list. `extra_ignore` adds patterns\n"
             "for this build. Raises ValueError for a missing root or for text the manifest cannot\n"
             "carry (a file name that is not UTF-8), FileNotFoundError for a missing Upload,\n"
             "PermissionError for one that cannot be read, WorkspaceTooLargeError over\n"
             "max_size_bytes. Files and directories of the tree that cannot be read are left out\n"
             "with a warning, and so is a file that a link or another file replaced after the walk\n"
             "found it: no file is read through a link its walk did not follow.",
             &build_manifest);
}

}  // namespace brivel::workspace
