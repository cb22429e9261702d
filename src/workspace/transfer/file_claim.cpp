#include "workspace/transfer/file_claim.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "core/filereader.hpp"
#include "workspace/manifest/cache_entries.hpp"
#include "workspace/manifest/hash_pass.hpp"
#include "workspace/manifest/hashing.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/file_stream.hpp"

namespace brivel::workspace {
namespace {

// The claims held on this thread, innermost last. They live on the stack of the calls that
// hold them; nothing here owns a Python object.
thread_local std::vector<const FileClaim*> claims_here;

}  // namespace

void verify_content(py::handle path, py::handle sha) {
    py::object got = (own("_sha256_file", state().sha256_file) ? sha256_regular_file(path)
                                                               : ns::call("_sha256_file", path))[py::int_(0)];
    if (!got.equal(sha)) raise_changed_content(path, sha, got);
}

FileClaim::FileClaim(py::handle path, py::handle mf) {
    // A path that does not encode fails the upload itself; a record without the signature
    // (one not made by the build) has its file's content checked.
    errors::best_effort([&] { bytes_ = fspath::encode(path).bytes; });
    if (bytes_.empty()) return;
    PyObject* sig = PyObject_GetAttr(mf.ptr(), state().hashed_signature_key.ptr());
    if (sig) {
        signature_ = py::reinterpret_steal<py::object>(sig);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        signature_ = py::none();
    }
    if (py::object mark = attr::find(mf, kThroughLinks)) through_links_ = args::truthy(mark);
    claims_here.push_back(this);
}

FileClaim::~FileClaim() {
    if (bytes_.empty()) return;
    // Claims end in the reverse order of their start, on the thread that made them.
    for (auto it = claims_here.rbegin(); it != claims_here.rend(); ++it)
        if (*it == this) {
            claims_here.erase(std::next(it).base());
            break;
        }
}

const FileClaim* FileClaim::find(const fspath::Encoded& file) {
    for (auto it = claims_here.rbegin(); it != claims_here.rend(); ++it)
        if ((*it)->bytes_ == file.bytes) return *it;
    return nullptr;
}

bool FileClaim::unchanged(const cachedoc::Signature& now) const {
    return has_signature() && signature_.equal(signature_tuple(now));
}

bool FileClaim::has_signature() const { return PyTuple_Check(signature_.ptr()); }

bool links_allowed(const fspath::Encoded& file) {
    const FileClaim* claim = FileClaim::find(file);
    return !claim || claim->through_links();
}

cachedoc::Signature signature_now(const fspath::Encoded& file, files::Found& found) {
    const bool links = links_allowed(file);
    struct stat st {};
    bool at_open = true;
    const int err = interrupt::run([&](const cancel::Token& stop) {
        // Where no link may be followed, the file at the path itself is the only one opened.
        files::Found own;
        if (!links) {
            if (::lstat(file.c_str(), &st) != 0) return errno;
            own = files::found_of(st, false);
        }
        files::FileReader reader;
        if (int e = reader.open_regular(file.c_str(), &stop, links ? nullptr : &own)) return e;
        at_open = false;
        return reader.status(st);  // of the file opened, not of what the path names by now
    });
    if (err == files::kReplaced) raise_replaced_file(file, file.name);
    if (err && at_open) errors::raise_open_error(err, file.name);
    if (err) errors::raise_errno(err, file.name);
    found = files::found_of(st, links);
    return cachedoc::signature_of(st);
}

bool still(const fspath::Encoded& file, const cachedoc::Signature& seen) {
    struct stat st {};
    int rc;
    {
        gil::Release nogil;
        rc = ::stat(file.c_str(), &st);
    }
    return rc == 0 && cachedoc::members_of(cachedoc::signature_of(st)) == cachedoc::members_of(seen);
}

}  // namespace brivel::workspace
