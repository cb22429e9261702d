#include "workspace/sync/upload.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/attr.hpp"
#include "common/errors.hpp"
#include "common/fspath.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "common/pool.hpp"
#include "common/signature.hpp"
#include "core/multipart.hpp"
#include "workspace/manifest/manifest.hpp"
#include "workspace/transfer/client.hpp"
#include "workspace/transfer/file_claim.hpp"
#include "workspace/transfer/journal_sweep.hpp"

namespace brivel::workspace {
namespace {

using namespace pybind11::literals;

// Hashes per presign request; the job API refuses larger batches.
constexpr std::size_t kPresignBatch = 256;

struct Blob {
    py::object sha;
    py::object mf;    // the first ManifestFile with this content
    py::object size;  // int(mf.size or 0)
};

// What the plan says, read once and in a fixed order before anything is uploaded.
struct Plan {
    py::object put_urls;
    py::object skip;
    bool tiered = false;
    bool multipart = false;  // the plan's multipart block is enabled
    py::object threshold;
    py::object part_size;
    bool checksum_parts = false;
    py::object presign_endpoint;
    py::object mp_endpoints;
};

// State of one upload_workspace call, shared by its worker threads (all under the GIL).
struct UploadCall {
    py::object client;
    py::object on_file;
    Plan plan;
    py::object total;
    std::atomic<long long> done{0};
    std::vector<Blob> small, large;
};
using UploadCallPtr = std::shared_ptr<UploadCall>;

// `value or fallback`, the plan's rule for keys a server may leave out or null.
py::object or_else(py::object value, py::object fallback) { return args::truthy(value) ? value : fallback; }

Plan read_plan(py::handle reply) {
    Plan p;
    py::object get = reply.attr("get");
    p.put_urls = args::expect(or_else(get("put_urls"), py::dict()), &PyDict_Type);
    p.skip = steal_or_throw(PySet_New(or_else(get("skip"), py::tuple()).ptr()));
    py::object multipart = or_else(get("multipart"), py::dict());
    py::object protocol = to_int(or_else(get("upload_protocol"), py::int_(1)));
    py::object mget = multipart.attr("get");
    bool enabled = args::truthy(mget("enabled"));
    p.threshold = to_int(or_else(mget("threshold_bytes"), ns::get("MULTIPART_THRESHOLD_BYTES")));
    p.part_size = to_int(or_else(mget("part_size_bytes"), ns::get("MULTIPART_PART_SIZE_BYTES")));
    p.checksum_parts = args::truthy(mget("checksum_parts"));
    p.presign_endpoint = mget("presign_endpoint");
    py::dict endpoints;
    for (const char* key : {"create_endpoint", "presign_parts_endpoint", "complete_endpoint", "abort_endpoint"})
        endpoints[key] = mget(key, "");
    p.mp_endpoints = endpoints;
    p.multipart = enabled;
    p.tiered = enabled && protocol >= py::int_(2);
    return p;
}

// Blobs the server lacks, in first-appearance order; content shared by several files once.
std::vector<Blob> select_pending(py::handle built, const Plan& plan) {
    std::vector<Blob> pending;
    for (py::handle item : built.attr("unique_blobs")().attr("items")()) {
        py::object sha = item[py::int_(0)], mf = item[py::int_(1)];
        if (!contains(plan.put_urls, sha) || contains(plan.skip, sha)) continue;
        pending.push_back({sha, mf, py::none()});
    }
    return pending;
}

// One report per finished blob. The count is taken atomically (the GIL is held), the
// callback runs without any lock; its ordinary errors never fail an upload.
void progress(UploadCall& c, py::handle mf) {
    if (c.on_file.is_none()) return;
    interrupt::raise_if_stopped();  // a call being interrupted reports nothing more
    long long n = ++c.done;
    errors::best_effort([&] { c.on_file(mf, n, c.total); });
}

// ---- legacy road -------------------------------------------------------------------------

void run_legacy(const UploadCallPtr& c, const std::vector<Blob>& pending, py::object max_workers) {
    py::int_ total(pending.size());
    py::object workers = max_workers < py::int_(1) ? py::int_(1) : max_workers;
    if (workers > total) workers = total;
    py::cpp_function legacy_one(
        [c](py::object item) {
            args::exact_tuple(item, "item");
            py::object sha = item[py::int_(0)], mf = item[py::int_(1)];
            py::object local = mf.attr("local_path");
            FileClaim claim(local, mf);  // read as the build reached it: through no link, unless so
            c->client.attr("upload_blob")(c->plan.put_urls[sha], local, "sha256"_a = sha);
            progress(*c, mf);
        },
        py::name("_legacy_one"), py::arg("item"));
    pool::run(workers, [&](pool::Pool& p) {
        for (const Blob& b : pending) p.submit(legacy_one, py::make_tuple(b.sha, b.mf));
    }, break_off_requests(c->client));
}

// ---- small-file tier ---------------------------------------------------------------------

// Asks for a fresh URL for one blob whose URL expired; the first URL when the reply has none.
py::object remint_one(const UploadCall& c, const py::object& sha, const py::object& url) {
    py::list one;
    one.append(sha);
    py::object res = c.client.attr("presign_blobs")(c.plan.presign_endpoint, one);
    py::object urls = or_else(res.attr("get")("urls", py::dict()), py::dict());
    return args::expect(urls.attr("get")(sha, url), &PyUnicode_Type);
}

void small_one(const UploadCallPtr& c, py::object sha, py::object mf, py::object url) {
    args::exact_str(sha, "sha");
    args::exact_str(url, "url", true);
    if (args::truthy(c->plan.presign_endpoint)) {
        // No URL: the server needs nothing from us for this blob.
        if (url.is_none()) return progress(*c, mf);
        py::object checksum = ns::call("_sha256_to_checksum_b64", sha);
        py::cpp_function remint([c, sha, url]() { return remint_one(*c, sha, url); }, py::name("_remint"));
        py::object local = mf.attr("local_path");
        FileClaim claim(local, mf);  // read as the build reached it: through no link, unless so
        py::object size = to_int(or_else(mf.attr("size"), py::int_(0)));
        upload_manifest_file(c->client, url, local, checksum, remint,
                             size < py::int_(0) ? -1 : args::saturated_long_long(size));
    } else {
        py::object local = mf.attr("local_path");
        FileClaim claim(local, mf);
        c->client.attr("upload_blob")(c->plan.put_urls[sha], local, "sha256"_a = sha);
    }
    progress(*c, mf);
}

// URLs of one presign batch, less the hashes the server says it already has.
py::object batch_urls(const UploadCall& c, std::size_t begin, std::size_t end) {
    py::list shas;
    for (std::size_t i = begin; i < end; ++i) shas.append(c.small[i].sha);
    py::object res = c.client.attr("presign_blobs")(c.plan.presign_endpoint, shas);
    py::object urls = or_else(res.attr("get")("urls", py::dict()), py::dict());
    for (py::handle h : or_else(res.attr("get")("skip", py::list()), py::list())) urls.attr("pop")(h, py::none());
    return urls;
}

void run_small(const UploadCallPtr& c) {
    long long fanout = ns::get_int("UPLOAD_SMALL_FANOUT");
    py::int_ workers(std::min<long long>(fanout, static_cast<long long>(c->small.size())));
    py::cpp_function task([c](py::object sha, py::object mf, py::object url) { small_one(c, sha, mf, url); },
                          py::name("_small_one"), py::arg("sha"), py::arg("mf"), py::arg("url"));
    pool::run(workers, [&](pool::Pool& p) {
        const std::size_t n = c->small.size();
        if (!args::truthy(c->plan.presign_endpoint)) {
            for (const Blob& b : c->small) p.submit(task, b.sha, b.mf, py::none());
            return;
        }
        // Batches are presigned back to back while the workers upload the earlier ones.
        for (std::size_t i = 0; i < n; i += kPresignBatch) {
            std::size_t end = std::min(n, i + kPresignBatch);
            py::object urls = batch_urls(*c, i, end);
            for (std::size_t j = i; j < end; ++j) {
                const Blob& b = c->small[j];
                p.submit(task, b.sha, b.mf, urls.attr("get")(b.sha));
            }
        }
    }, break_off_requests(c->client));
}

// ---- large-file tier ---------------------------------------------------------------------

// Several large files upload at once, each as a resumable multipart upload; they share
// the memory budget, and each is told how many share it.
void run_large(const UploadCallPtr& c) {
    long long conc = multipart::large_file_concurrency(
        ns::get_int("UPLOAD_MEMORY_BUDGET_BYTES"), args::saturated_long_long(c->plan.part_size),
        ns::get_int("UPLOAD_LARGE_FILE_CONCURRENCY"), static_cast<long long>(c->large.size()));
    py::int_ large_conc(conc);
    py::cpp_function large_one(
        [c, large_conc](py::object item) {
            args::exact_tuple(item, "item");
            auto pair = sig::unpack(item, 2);
            py::object sha = pair[0], mf = pair[1];
            py::object size = to_int(or_else(mf.attr("size"), py::int_(0)));
            py::object local = mf.attr("local_path");
            // Held to what the manifest says of the file: the parts are read from disk, and
            // only a file still as it was hashed may be stored under its hash.
            FileClaim claim(local, mf);
            c->client.attr("upload_blob_multipart")(sha, local, size, c->plan.part_size,
                                                    c->plan.mp_endpoints,
                                                    "checksum_parts"_a = py::bool_(c->plan.checksum_parts),
                                                    "concurrency"_a = large_conc);
            progress(*c, mf);
        },
        py::name("_large_one"), py::arg("item"));
    pool::run(large_conc, [&](pool::Pool& p) {
        for (const Blob& b : c->large) p.submit(large_one, py::make_tuple(b.sha, b.mf));
    }, break_off_requests(c->client));
}

// ---- driver ------------------------------------------------------------------------------

void sort_largest_first(std::vector<Blob>& blobs) {
    std::stable_sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.size > b.size; });
}

void run_tiers(const UploadCallPtr& c, std::vector<Blob>& pending) {
    for (Blob& b : pending) {
        b.size = to_int(or_else(b.mf.attr("size"), py::int_(0)));
        (b.size <= c->plan.threshold ? c->small : c->large).push_back(b);
    }
    sort_largest_first(c->small);
    sort_largest_first(c->large);
    if (!c->small.empty() && !c->large.empty()) {
        py::cpp_function small([c]() { run_small(c); }, py::name("_run_small"));
        py::cpp_function large([c]() { run_large(c); }, py::name("_run_large"));
        pool::run(py::int_(2), [&](pool::Pool& p) {
            p.submit(small);
            p.submit(large);
        }, break_off_requests(c->client));
    } else if (!c->small.empty()) {
        run_small(c);
    } else {
        run_large(c);
    }
}

// The first text in a JSON value (keys included) that has no UTF-8 form; `where` gets its
// place (written only once found, so the common case builds no text).
py::object find_not_utf8(py::handle value, std::string& where) {
    if (args::has_lone_surrogate(value)) return py::reinterpret_borrow<py::object>(value);
    py::object bad;
    if (PyDict_Check(value.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if ((bad = find_not_utf8(item.first, where))) return bad;
            if ((bad = find_not_utf8(item.second, where))) {
                where = "[" + std::string(py::str(py::repr(item.first))) + "]" + where;
                return bad;
            }
        }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        Py_ssize_t i = 0;
        for (py::handle item : value) {
            if ((bad = find_not_utf8(item, where))) {
                where = "[" + std::to_string(i) + "]" + where;
                return bad;
            }
            ++i;
        }
    }
    return bad;
}

// The manifest goes out as JSON text, refused before any request when some of it has no
// UTF-8 form (a manifest not made by build_manifest, which refuses such names): a file's
// name is reported as its file, anything else by its place in the document.
void check_manifest_text(py::handle built, py::handle manifest) {
    if (!PyDict_Check(manifest.ptr())) return;  // post_manifest refuses it
    for (auto item : py::reinterpret_borrow<py::dict>(manifest)) {
        std::string where;
        const bool files = PyList_Check(item.second.ptr()) && py::str("files").equal(item.first);
        if (!files) {
            if (py::object bad = find_not_utf8(item.first, where)) args::utf8_text(bad, "manifest key");
            if (py::object bad = find_not_utf8(item.second, where))
                args::utf8_text(bad, ("manifest[" + std::string(py::str(py::repr(item.first))) + "]" + where).c_str());
            continue;
        }
        Py_ssize_t i = 0;
        for (py::handle entry : item.second) {
            if (py::object bad = find_not_utf8(entry, where)) {
                // The file's own path, when the record has one.
                py::object records = attr::or_none(built, "files");
                if (PyList_Check(records.ptr()) && i < PyList_GET_SIZE(records.ptr())) {
                    py::object local = attr::or_none(PyList_GET_ITEM(records.ptr(), i), "local_path");
                    if (!local.is_none()) fspath::raise_name_not_utf8(local, kNameNotUtf8Remedy);
                }
                args::utf8_text(bad, ("manifest['files'][" + std::to_string(i) + "]" + where).c_str());
            }
            ++i;
        }
    }
}

py::object upload_workspace(py::object job_id, py::object built, py::object client, py::object on_file,
                            py::object max_workers) {
    args::exact_str(job_id, "job_id");
    max_workers = args::to_int(max_workers, "max_workers");
    ns::import("concurrent.futures");
    ns::import("threading");

    py::object manifest = built.attr("to_manifest_dict")();
    check_manifest_text(built, manifest);
    py::object reply = client.attr("post_manifest")(job_id, manifest);
    auto c = std::make_shared<UploadCall>();
    c->client = client;
    c->on_file = on_file;
    c->plan = read_plan(reply);
    std::vector<Blob> pending = select_pending(built, c->plan);
    // Before anything is sent: the uploads that interrupted syncs left for contents that no
    // sync of these files will send any more go.
    py::object abort_endpoint = c->plan.mp_endpoints["abort_endpoint"];
    if (c->plan.multipart && PyUnicode_CheckExact(abort_endpoint.ptr()) && args::truthy(abort_endpoint)) {
        py::set wanted;
        for (const Blob& b : pending) wanted.add(b.sha);
        sweep_journals(client, built, wanted, abort_endpoint);
    }
    if (pending.empty()) return client.attr("complete_uploads")(job_id);
    c->total = py::int_(pending.size());

    if (c->plan.tiered)
        run_tiers(c, pending);
    else
        run_legacy(c, pending, max_workers);
    // Reached only when every blob is stored: a failure above leaves the upload open.
    return client.attr("complete_uploads")(job_id);
}

}  // namespace

void define_upload_workspace(py::module_& m) {
    sig::def(m, "upload_workspace",
             {sig::arg("job_id"), sig::arg("built"), sig::arg("client"), sig::kw("on_file", "None"),
              sig::kw("max_workers", "8")},
             "Upload the BuiltManifest `built` of job `job_id` through the WorkspaceClient `client`:\n"
             "post the manifest, upload every blob the server lacks, then complete the upload and\n"
             "return the server's reply. `max_workers` bounds the parallel uploads when the server\n"
             "plans no tiers. The first failed upload is raised once the others have ended.\n"
             "A file is read through no symbolic link its build did not follow: a link (or another\n"
             "file) in its place since the build raises RuntimeError \"Local file ... changed during\n"
             "upload\", and nothing of what it leads to is read or sent.\n\n"
             "Before anything is sent, when the plan names a multipart abort endpoint: a multipart\n"
             "upload that an interrupted sync left for a content this call will not send is\n"
             "aborted and its journal removed, when its journal was made for one of `built`'s\n"
             "files (which holds another content now: it was edited since), or when the store\n"
             "has that content of `built` already. Only a journal whose lock is free at once is\n"
             "touched: one in use by another upload, or on a file system that refuses flock, is\n"
             "left alone. Best effort: a failed abort keeps its journal for the next sync and\n"
             "never fails this one.\n\n"
             "on_file(manifest_file: ManifestFile, done: int, total: int) -> None is called after\n"
             "each uploaded blob, with its first ManifestFile, the count of blobs reported so far\n"
             "(1 to total) and the number of blobs to upload; it runs on the upload threads, maybe\n"
             "several at once, and an Exception it raises is ignored.",
             [](const sig::Bound& a) { return upload_workspace(a[0], a[1], a[2], a[3], a[4]); });
}

}  // namespace brivel::workspace
