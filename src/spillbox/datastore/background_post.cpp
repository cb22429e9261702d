#include "spillbox/datastore/background_post.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/net/break_off.hpp"
#include "common/net/client.hpp"
#include "common/ns.hpp"
#include "common/thread.hpp"

namespace brivel::spillbox {

using namespace pybind11::literals;
using Clock = BackgroundPost::Clock;

namespace {

// How long a request that is being ended is given to wake from its break-off; it is broken
// off again at each turn, in case it connected in the meantime.
constexpr std::chrono::milliseconds kEndLimit{300};
constexpr std::chrono::milliseconds kEndTurn{50};

}  // namespace

// Shared by the caller and the helper thread, which may outlive the caller's object.
struct BackgroundPost::State {
    enum class Phase { kIdle, kSending, kDone, kDropped };

    std::mutex m;
    std::condition_variable changed;
    Phase phase = Phase::kIdle;
    bool given_up = false;  // the caller no longer waits: a request not yet sent never is
    // Set and read with the GIL held; the reply fields are read once `phase` is kDone.
    py::object client = py::none();  // until the request has ended
    py::object response;
    std::optional<py::error_already_set> error;

    // The helper's first step: false when the caller has dropped the request already.
    bool claim() {
        std::lock_guard<std::mutex> hold(m);
        if (phase != Phase::kIdle) return false;
        phase = Phase::kSending;
        return true;
    }

    // The caller's: a request the helper has not claimed yet is never sent. The phase now.
    Phase drop() {
        std::lock_guard<std::mutex> hold(m);
        if (phase == Phase::kIdle) phase = Phase::kDropped;
        return phase;
    }

    bool done() {
        std::lock_guard<std::mutex> hold(m);
        return phase == Phase::kDone;
    }

    void give_up() {
        std::lock_guard<std::mutex> hold(m);
        given_up = true;
    }

    bool is_given_up() {
        std::lock_guard<std::mutex> hold(m);
        return given_up;
    }

    // Without the GIL: waits until the request has ended (true), `deadline` has passed or
    // `stop` is requested. `stop` is asked every kSignalPoll, never under the lock: its
    // check may take the GIL to run the signal handlers.
    bool wait_done(const cancel::Token* stop, Clock::time_point deadline) {
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(m);
                const Clock::time_point turn = std::min(deadline, Clock::now() + interrupt::kSignalPoll);
                if (changed.wait_until(hold, turn, [this] { return phase == Phase::kDone; })) return true;
            }
            if (Clock::now() >= deadline || (stop && stop->stopped())) return false;
        }
    }
};

// The helper thread's body, with the GIL: the request as httpx.post makes it, through the
// state's client, which the caller can break off. A connection still being made cannot be
// broken off: once the caller has given up, the transport's trace hook refuses to send the
// request on it, so that nothing is created that no one would learn of.
//
// The hook holds the state weakly: the state keeps the response (or the error), which keeps
// its request and so these extensions; a strong hold would close a loop through this
// capture that the garbage collector cannot see, and every call would keep its response,
// its client and its TLS context for good. While the request runs, this thread's body holds
// the state; a state already gone has no caller left who could learn of the request.
void BackgroundPost::send(const std::shared_ptr<State>& s, py::handle url, py::handle headers) {
    if (!s->claim()) return;
    py::object client = s->client;
    py::object resp;
    std::optional<py::error_already_set> error;
    py::cpp_function trace(
        [weak = std::weak_ptr<State>(s)](py::str event, py::handle) {
            if (!py::cast<std::string>(event).ends_with(".send_request_headers.started")) return;
            const std::shared_ptr<State> state = weak.lock();
            if (!state || state->is_given_up()) {
                PyErr_SetString(PyExc_RuntimeError, "the request was given up before it was sent");
                throw py::error_already_set();
            }
        },
        py::name("_trace"));
    py::dict extensions;
    extensions["trace"] = trace;
    try {
        resp = net::send_and_close(
            client, [&] { return client.attr("post")(url, "headers"_a = headers, "extensions"_a = extensions); });
    } catch (py::error_already_set& e) {
        error.emplace(std::move(e));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        errors::set_error_from_current(PyExc_SystemError);
        error.emplace();
    }
    s->client = py::none();
    {
        std::lock_guard<std::mutex> hold(s->m);
        s->response = std::move(resp);
        s->error = std::move(error);
        s->phase = State::Phase::kDone;
    }
    s->changed.notify_all();
}

BackgroundPost::BackgroundPost(py::object httpx, py::object url, py::object headers, double timeout)
    : state_(std::make_shared<State>()),
      httpx_(std::move(httpx)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      timeout_(timeout),
      thread_(py::none()) {}

BackgroundPost::~BackgroundPost() { end(); }

py::object BackgroundPost::response() {
    if (thread_.is_none()) {
        // The client is made here: its set-up costs a fresh thread a few milliseconds more.
        state_->client = net::client(httpx_, net::Role::api, "timeout"_a = timeout_);
        py::cpp_function body([s = state_, url = url_, headers = headers_] { send(s, url, headers); },
                              py::name("_send"));
        // A daemon: a request given up while its connection is still being made (which no
        // break-off reaches) must not hold the interpreter's exit until its time-out; it is
        // never sent (send()), and the process may end around it.
        thread_ = thread::start(body, "brivel-upload-init", true);
    }
    interrupt::run([&](const cancel::Token& stop) { state_->wait_done(&stop, Clock::time_point::max()); });
    // The helper has settled the request and only leaves its body now.
    thread::join(std::exchange(thread_, py::none()));
    if (state_->error) throw *state_->error;
    return state_->response;
}

py::object BackgroundPost::response_by(Clock::time_point deadline) {
    py::error_scope keep;
    try {
        if (state_->drop() == State::Phase::kDropped) {
            close_unsent();
            return {};
        }
        bool done = false;
        try {
            done = interrupt::run([&](const cancel::Token& stop) { return state_->wait_done(&stop, deadline); });
        } catch (py::error_already_set&) {
            // A further Ctrl-C: the caller leaves without the response.
        }
        if (!done) {
            end();
            return {};
        }
        join();
        return state_->error ? py::object() : state_->response;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return {};
    }
}

void BackgroundPost::end() {
    py::error_scope keep;
    try {
        const State::Phase phase = state_->drop();
        if (phase == State::Phase::kDropped) {
            close_unsent();
            return;
        }
        if (phase == State::Phase::kSending && !state_->is_given_up()) {
            state_->give_up();
            const Clock::time_point until = Clock::now() + kEndLimit;
            bool done = false;
            for (Clock::time_point now = Clock::now(); !done && now < until; now = Clock::now()) {
                net::break_off(state_->client);
                gil::Release nogil;
                done = state_->wait_done(nullptr, std::min(until, now + kEndTurn));
            }
            // A request that could not be broken off (still connecting) is left to end at its
            // time-out, unsent; a later end() does not wait for it again.
            if (!done) return;
        }
        join();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void BackgroundPost::close_unsent() {
    py::object client = std::exchange(state_->client, py::none());
    if (client.is_none()) return;
    py::error_scope keep;
    try {
        client.attr("close")();
    } catch (py::error_already_set&) {
    }
}

void BackgroundPost::join() {
    if (thread_.is_none() || !state_->done()) return;
    py::error_scope keep;
    try {
        thread::join(std::exchange(thread_, py::none()));
    } catch (py::error_already_set&) {
    }
}

}  // namespace brivel::spillbox
