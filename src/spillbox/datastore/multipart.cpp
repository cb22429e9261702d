// The first path, for payloads above the multipart threshold: a multipart upload opened
// through the data API, parts presigned in batches of 100 just before they are sent, at most
// max(1, concurrency) parts in flight on a per-upload pool, completion with the parts'
// ETags; an abort and None (so the next path gets the payload) when anything fails. An
// interrupt, or a signal handler's exception, aborts the open upload too, with one short
// request, before it propagates; one that comes while the upload is being opened first waits
// briefly for the reply that names it.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/lock.hpp"
#include "common/net/break_off.hpp"
#include "common/net/client.hpp"
#include "common/net/status_error.hpp"
#include "common/ns.hpp"
#include "common/pool.hpp"
#include "common/pyclass.hpp"
#include "common/signature.hpp"
#include "core/dataparts.hpp"
#include "spillbox/api.hpp"
#include "spillbox/config.hpp"
#include "spillbox/datastore/background_post.hpp"
#include "spillbox/datastore/part_put.hpp"
#include "spillbox/datastore/transports.hpp"
#include "spillbox/offload/offloader.hpp"

namespace brivel::spillbox {
namespace {

using namespace pybind11::literals;

constexpr long long kPresignBatch = 100;

// The abort sent for an upload that an interrupt leaves: one request this short, so the
// interrupt still ends the call at once.
constexpr double kInterruptedAbortTimeout = 1.0;

// An interrupt that comes while the upload-init request is answered waits this long for the
// reply, the only message that names the upload it opens; the wait and the abort together
// stay within kOpeningBudget, well inside the two seconds an interrupt may take.
constexpr std::chrono::milliseconds kOpeningReplyWait{1000};
constexpr std::chrono::milliseconds kOpeningBudget{1500};

// How far an upload got, for an interrupt that leaves it: while it is being opened, the
// upload the init's reply names, if any, is aborted; until the completion request goes out,
// nothing but its parts is stored, and they are aborted; from then on its key may name a
// stored object, kept pending for flush_all to delete. Once an abort has been sent, or the
// completion has succeeded, nothing is left open.
enum class Stage { kOpening, kParts, kCompleting, kCompleted, kAborted };

// The part size and count of the plan; a limit that leaves no room divides by zero, as the
// interpreter would.
std::int64_t plan_part_size(long long size) {
    try {
        return dataparts::part_size(size, ns::get_int("_DATA_MULTIPART_PART_SIZE"),
                                    ns::get_int("_DATA_MULTIPART_MAX_PARTS"));
    } catch (const dataparts::ZeroDivision& e) {
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        throw py::error_already_set();
    }
}

py::object post_json(py::handle httpx, py::handle url, py::handle body, py::handle auth, double timeout) {
    py::object resp = net::request(httpx, "post", url, "json"_a = body, "headers"_a = auth, "timeout"_a = timeout);
    net::raise_for_status(resp);
    return resp;
}

// Progress of finished parts: a running byte count under the upload's lock, reported
// outside it so that a slow progress object never holds up a part worker.
void note_progress(PartUpload& up, long long pn) {
    if (up.progress.is_none()) return;
    auto r = dataparts::part_range(pn, up.part_size, up.size);
    long long cur;
    {
        LockHold hold(up.lock);
        up.sent += r.length;
        cur = up.sent;
    }
    errors::best_effort([&] { up.progress.attr("update")(cur); });
}

// The guarded section: presign, dispatch, reap and complete. Returns the data key.
py::object send_parts(py::handle self, std::shared_ptr<PartUpload> up, py::handle data_key, py::handle upload_id,
                      py::handle auth, long long nparts, Stage& stage) {
    py::object httpx = up->httpx;
    const long long max_inflight = std::max<long long>(1, ns::get_int("_DATA_UPLOAD_CONCURRENCY"));
    py::object put_part = part_put_function(up);
    py::dict completed;
    {
        py::object transfer = up->transfer;
        pool::Pool pool{py::int_(max_inflight), [transfer](const auto&) { net::break_off(transfer); }};
        py::dict inflight;
        // Waits for at least one part; a failed part is raised here, on the dispatching thread.
        auto reap = [&] {
            for (const py::object& f : pool.collect()) {
                py::object pn = inflight.attr("pop")(f);
                py::object result = f.attr("result")();
                auto pair = sig::unpack(result, 2);
                completed[pair[0]] = pair[1];
                note_progress(*up, args::to_long_long(pair[0]));
            }
        };
        try {
            for (long long first = 1; first <= nparts; first += kPresignBatch) {
                long long last = std::min(nparts, first + kPresignBatch - 1);
                py::list numbers;
                for (long long pn = first; pn <= last; ++pn) numbers.append(pn);
                py::dict body;
                body["data_key"] = data_key;
                body["upload_id"] = upload_id;
                body["part_numbers"] = numbers;
                py::object reply = post_json(httpx, api_url(self, "/v1/data/upload-presign-parts"), body, auth, 60.0)
                                       .attr("json")();
                py::object urls = args::truthy(reply) ? reply.attr("get")("urls", py::dict()) : py::dict();
                for (long long pn = first; pn <= last; ++pn) {
                    while (static_cast<long long>(py::len(inflight)) >= max_inflight) reap();
                    py::object url = urls[py::str(std::to_string(pn))];
                    inflight[pool.submit(put_part, pn, url)] = pn;
                }
            }
            while (py::len(inflight) > 0) reap();
        } catch (py::error_already_set& e) {
            // After a failure the parts still running end first, with their own retries; an
            // interrupt or a signal handler's exception stops them.
            pool.shutdown(!errors::failure(e));
            throw;
        } catch (...) {
            pool.shutdown(true);
            throw;
        }
        pool.shutdown(false);
    }
    py::list parts;
    for (long long pn = 1; pn <= nparts; ++pn) {
        py::dict entry;
        entry["PartNumber"] = pn;
        entry["ETag"] = completed[py::int_(pn)];
        parts.append(entry);
    }
    py::dict body;
    body["data_key"] = data_key;
    body["upload_id"] = upload_id;
    body["parts"] = parts;
    body["size"] = up->size_obj;
    stage = Stage::kCompleting;
    post_json(httpx, api_url(self, "/v1/data/upload-complete-multipart"), body, auth, 120.0);
    stage = Stage::kCompleted;
    return args::expect(py::reinterpret_borrow<py::object>(data_key), &PyUnicode_Type);
}

// The abort request of an open upload; its reply is not looked at.
void post_abort(py::handle self, py::handle httpx, py::handle data_key, py::handle upload_id, py::handle auth,
                double timeout) {
    py::dict body;
    body["data_key"] = data_key;
    body["upload_id"] = upload_id;
    net::request(httpx, "post", api_url(self, "/v1/data/upload-abort-multipart"), "json"_a = body, "headers"_a = auth,
                 "timeout"_a = timeout);
}

// The identifiers _abort_multipart would accept; no abort can name others.
bool abortable(py::handle data_key, py::handle upload_id) {
    return PyUnicode_CheckExact(data_key.ptr()) && PyUnicode_CheckExact(upload_id.ptr());
}

// What an interrupt that leaves the open upload at `stage` must not leave behind. Nothing
// here stands in the interrupt's way: a failed abort, a second Ctrl-C included, is dropped.
void leave_interrupted(py::handle self, py::handle httpx, py::handle data_key, py::handle upload_id,
                       py::handle auth, Stage stage) {
    if ((stage == Stage::kParts || stage == Stage::kCompleting) && abortable(data_key, upload_id)) {
        try {
            post_abort(self, httpx, data_key, upload_id, auth, kInterruptedAbortTimeout);
        } catch (py::error_already_set&) {
        }
    }
    if (stage == Stage::kCompleting || stage == Stage::kCompleted) keep_pending_interrupted(self, data_key);
}

// What an exception that leaves the upload-init request unanswered, or its reply unread,
// must not leave behind: the upload that the reply names, once it comes within the wait
// (a further Ctrl-C ends the wait), is aborted. Raises nothing.
void leave_opening(py::handle self, py::handle httpx, py::handle auth, BackgroundPost& init) {
    using Clock = BackgroundPost::Clock;
    py::error_scope keep;
    try {
        const Clock::time_point start = Clock::now();
        py::object resp = init.response_by(start + kOpeningReplyWait);
        if (!resp || status_of(resp) != 200) return;
        py::object reply = resp.attr("json")();
        py::object data_key = reply.attr("get")("data_key");
        py::object upload_id = reply.attr("get")("upload_id");
        if (!args::truthy(data_key) || !args::truthy(upload_id) || !abortable(data_key, upload_id)) return;
        const double left = std::chrono::duration<double>(start + kOpeningBudget - Clock::now()).count();
        if (left > 0) post_abort(self, httpx, data_key, upload_id, auth, std::min(kInterruptedAbortTimeout, left));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A reply that names no upload, a failed abort, a further Ctrl-C.
    }
}

// The upload-init request: its decoded reply, or a null object when it failed or was
// refused (debug lines as for the other paths). Sent in the background, so that an
// exception meanwhile still learns which upload it opened.
py::object open_upload(py::handle self, py::handle httpx, py::handle auth, BackgroundPost& init) {
    py::object resp;
    try {
        resp = init.response();
    } catch (py::error_already_set& e) {
        if (!errors::failure(e)) throw;  // the upload it may open is left as an interrupt leaves it
        leave_opening(self, httpx, auth, init);
        log("debug", "multipart init failed (%s); using single-PUT path", e.value());
        return py::object();
    }
    return init_reply(resp, "multipart init returned %d; using single-PUT");
}

// The steps once the upload is open: plan, parts and completion, or the abort of a failed
// upload; `stage` follows them.
py::object run_open_upload(const TransportArgs& a, py::handle httpx, py::handle threading, py::handle auth,
                           py::handle data_key, py::handle upload_id, Stage& stage) {
    py::handle self = a.self;
    const long long size = args::to_long_long(a.size, "size");
    const std::int64_t part_size = plan_part_size(size);
    const std::int64_t nparts = dataparts::part_count(size, part_size);
    if (nparts > ns::get_int("_DATA_MULTIPART_MAX_PARTS")) {
        self.attr("_abort_multipart")(data_key, upload_id, auth);
        stage = Stage::kAborted;
        return py::none();
    }

    auto up = std::make_shared<PartUpload>();
    up->serialized = a.serialized;
    up->size = size;
    up->size_obj = a.size;
    up->part_size = part_size;
    up->progress = a.progress;
    up->lock = threading.attr("Lock")();
    up->httpx = py::reinterpret_borrow<py::object>(httpx);
    long long conc = ns::get_int("_DATA_UPLOAD_CONCURRENCY");
    long long conns = std::max<long long>(8, conc + 4);
    py::object limits = httpx.attr("Limits")("max_connections"_a = conns, "max_keepalive_connections"_a = conns,
                                             "keepalive_expiry"_a = 30.0);
    up->transfer = net::client(httpx, net::Role::transfer, "timeout"_a = a.upload_timeout, "limits"_a = limits);

    auto close_transfer = [&] { errors::best_effort([&] { up->transfer.attr("close")(); }); };
    py::object result;
    try {
        try {
            result = send_parts(self, up, data_key, upload_id, auth, nparts, stage);
        } catch (py::error_already_set& e) {
            if (!errors::failure(e)) throw;
            log("debug", "multipart data upload failed (%s); aborting + falling back", e.value());
            self.attr("_abort_multipart")(data_key, upload_id, auth);
            stage = Stage::kAborted;
            result = py::none();
        }
    } catch (...) {
        close_transfer();
        throw;
    }
    close_transfer();
    return result;
}

py::object upload_multipart(const TransportArgs& a) {
    py::handle self = a.self;
    ns::import("concurrent.futures");
    py::object threading = ns::import("threading");
    py::object httpx = ns::import("httpx");
    py::dict auth = bearer(self);
    BackgroundPost init(httpx, api_url(self, "/v1/data/upload-init-multipart"), auth, 60.0);
    Stage stage = Stage::kOpening;
    py::object data_key, upload_id;
    try {
        py::object reply = open_upload(self, httpx, auth, init);
        if (!reply) return py::none();  // not offered, or refused
        data_key = reply.attr("get")("data_key");
        upload_id = reply.attr("get")("upload_id");
        if (!args::truthy(data_key) || !args::truthy(upload_id)) return py::none();
        stage = Stage::kParts;
        return run_open_upload(a, httpx, threading, auth, data_key, upload_id, stage);
    } catch (py::error_already_set& e) {
        if (!errors::failure(e)) {
            if (stage == Stage::kOpening)
                leave_opening(self, httpx, auth, init);
            else
                leave_interrupted(self, httpx, data_key, upload_id, auth, stage);
        }
        throw;
    }
}

py::object abort_multipart(py::object self, const sig::Bound& a) {
    args::exact_str(a[0], "data_key");
    args::exact_str(a[1], "upload_id");
    args::exact_dict(a[2], "auth");
    py::object httpx = ns::import("httpx");
    errors::best_effort([&] { post_abort(self, httpx, a[0], a[1], a[2], 30.0); });
    return py::none();
}

}  // namespace

void bind_multipart_upload(py::handle cls) {
    def_transport(cls, "_upload_multipart_to_r2",
                  "Stores the payload as a multipart upload to the object store (parts checked\n"
                  "against their MD5, retried with back-off) and returns its data key; None, after\n"
                  "aborting an opened upload, when the path is not offered or anything fails. An\n"
                  "interrupt aborts an opened upload too (one request, 1 s time-out), also one that\n"
                  "comes while the upload is being opened, once the reply naming it is in (waited\n"
                  "for up to 1 s); one that comes once the completion has gone out also leaves the\n"
                  "key in _pending_keys.",
                  &upload_multipart);
}

void bind_abort_multipart(py::handle cls) {
    sig::method(cls, "_abort_multipart",
                {sig::arg("data_key").annotated("str"), sig::arg("upload_id").annotated("str"),
                 sig::arg("auth").annotated("dict"), sig::returns("None")},
                "Best-effort abort of an open multipart data upload; request failures are\n"
                "ignored. TypeError for a data_key or upload_id that is not a str or an auth that\n"
                "is not a dict.",
                &abort_multipart);
}

}  // namespace brivel::spillbox
