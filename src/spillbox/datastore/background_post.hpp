// A POST sent from a helper thread, for a request whose reply must outlive an interrupt of
// the caller: a Ctrl-C that lands while the caller waits for the reply of a request that
// creates something on the server (an upload) would otherwise drop the only message that
// names it. The caller waits for the response answering Ctrl-C as any wait does; once
// interrupted, it may wait a bounded time more for the response (a second Ctrl-C gives
// way) and undo what the request did.
#pragma once

#include <chrono>
#include <memory>

#include "common/py.hpp"

namespace brivel::spillbox {

class BackgroundPost {
  public:
    using Clock = std::chrono::steady_clock;

    // The request httpx.post(url, headers=headers, timeout=timeout) sends, made through a
    // one-shot httpx.Client of its own, so that it can be broken off. Nothing is sent yet.
    BackgroundPost(py::object httpx, py::object url, py::object headers, double timeout);
    ~BackgroundPost();  // a request still running is broken off and briefly waited for
    BackgroundPost(const BackgroundPost&) = delete;
    BackgroundPost& operator=(const BackgroundPost&) = delete;

    // Makes the client, sends the request from a daemon threading.Thread (thread::start) and
    // waits for its response, answering Ctrl-C (interrupt::run); the client's or the
    // request's own error is raised.
    py::object response();

    // After response() was left by an exception: the response, once the request has one by
    // `deadline`; otherwise a null object, the request never sent or broken off. A Ctrl-C
    // meanwhile ends the wait (null). Raises nothing.
    py::object response_by(Clock::time_point deadline);

  private:
    struct State;
    std::shared_ptr<State> state_;
    py::object httpx_, url_, headers_;
    double timeout_;
    py::object thread_;  // None until response() starts it

    static void send(const std::shared_ptr<State>& s, py::handle url, py::handle headers);

    // Ends the request: one not yet sent never is, one running is broken off, and the helper
    // thread is joined once it has ended. One still connecting is given up, once: it is never
    // sent, and its daemon thread ends at its time-out without holding the exit. Bounded,
    // raises nothing.
    void end();
    // Closes the client of a request dropped before it was sent.
    void close_unsent();
    // Joins the helper once it has settled the request; raises nothing.
    void join();
};

}  // namespace brivel::spillbox
