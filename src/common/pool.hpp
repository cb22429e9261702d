// Thread pools of the modules' calls: a concurrent.futures.ThreadPoolExecutor per call,
// every task submitted, then every task waited for and the first failure raised.
//
// An interrupt (KeyboardInterrupt, SystemExit: any exception that is not an Exception) stops
// the pool: no queued task starts, the native jobs (interrupt.hpp) and the retries of the
// running ones stop, the requests they have in flight are broken off, and the running tasks
// are waited for, briefly and without answering a further Ctrl-C, before the interrupt
// propagates. Only a new interrupt does this: Ctrl-C, or a task's callback that raises one.
// A task that raises an interrupt also stops every pool that its pool's thread works for,
// so the whole call ends as it would on Ctrl-C; the KeyboardInterrupt that a stop itself
// makes a task raise (interrupt::from_stop) stops nothing more, so a pool given up after an
// ordinary failure leaves that failure to be raised. Every wait answers Ctrl-C
// (interrupt::run), even when the signal lands on another thread than the waiting one.
//
// The main thread, the only one where the interpreter runs signal handlers, never calls
// the executor's submit: a KeyboardInterrupt raised inside it, between taking one of the
// executor's locks and the code that releases it, would leave that lock held, and every
// worker (and the interpreter's exit) would wait for it for ever. Its submissions are
// queued for the pool's submitter, a threading.Thread (thread.hpp: its start never runs on
// the main thread either; the executor's workers that it starts are no daemon threads),
// which hands them to the executor; the pool joins it before the call returns. The main
// thread meanwhile waits only in the interrupt-aware waits.
//
// The pool makes each task's future as the task is submitted. Each task ends exactly once:
// whoever ends it claims it first (Tasks::claim), and a task already claimed is left to its
// claimer. The worker that runs it claims it as it starts and ends it after settling its
// future (so a collected future always has its result); a task that will not run (the pool
// stopped first, its hand-over failed, or the stop's shutdown cancelled it) is ended by
// Tasks::end_unrun, its future settled accordingly, so no wait on it blocks.
//
// A pool stops in one order, written once (stop()): the submitter is closed (what it still
// holds is refused), the running tasks' requests are broken off, the executor's queue is
// cancelled, and the running tasks are waited for up to kDrainLimit. shutdown(true) runs it
// for an interrupt on its way, abandon() for a pool given up, the destructor for a pool that
// an exception left unfinished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/py.hpp"
#include "core/cancel.hpp"

namespace brivel::pool {

// How long a stopped pool waits for its running tasks before the interrupt leaves without
// them (they end on their own: every request and retry of theirs is stopped).
inline constexpr std::chrono::milliseconds kDrainLimit{1500};

// Breaks off the requests that the pool's tasks have in flight (net::break_off on the
// clients they use); called when the pool is stopped, with the idents of the threads that
// run its tasks at that moment.
using BreakOff = std::function<void(const std::vector<unsigned long>& runners)>;

struct Tasks;
class Submitter;

class Pool {
  public:
    // ThreadPoolExecutor(max_workers=max_workers).
    explicit Pool(py::handle max_workers, BreakOff break_off = {});
    // Reached unfinished only when an exception left the code that submits (a C++ one, or an
    // ordinary error that left a shutdown before it closed the submitter): stops the pool.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Submits fn(*args), to run on the executor with the pool's stop as the thread's ambient
    // one (from the main thread, through the submitter); returns the task's future, which is
    // also kept for wait(). Raises KeyboardInterrupt once the pool that this thread works
    // for is stopped, and the interrupt of a task once one has stopped this pool.
    template <class... Args>
    py::object submit(py::handle fn, Args&&... args) {
        refuse_when_stopped();
        py::object future = future_type_();
        py::int_ index(PyList_GET_SIZE(futures_.ptr()));
        py::tuple item = py::make_tuple(future, index, fn, std::forward<Args>(args)...);
        enter(item);
        hand_over(std::move(item));
        return future;
    }

    // Waits for every submitted task not yet collected, in completion order; an interrupt is
    // raised at once, an ordinary failure once all have ended: the first to happen, or with
    // `input_order` the first in submission order.
    void wait(bool input_order = false);
    // The futures of the tasks that have ended since the last call, once there is one.
    std::vector<py::object> collect();
    // The same without waiting: possibly none.
    std::vector<py::object> collect_ended();
    // The result of `future`, the pool's only task in flight, once it has ended.
    py::object result(py::handle future);
    // The results of the tasks in submission order (wait() first).
    py::list results() const;
    // Shuts the executor down. With `stop` the pool is stopped as an interrupt stops it;
    // without, every task runs to its end (an interrupt meanwhile stops the pool).
    void shutdown(bool stop);
    // With `e` an interrupt: raises instead the interrupt a task of this pool, or of a pool
    // working for it, raised (it stopped the pool; `e` may be only the stop's own).
    void raise_interrupt_for(const py::error_already_set& e) const;
    // Stops the pool as an interrupt does, its results dropped (a look-ahead that is no
    // longer wanted); a Ctrl-C meanwhile is raised once the stop is over.
    void abandon();

  private:
    std::shared_ptr<cancel::Token> stop_;  // stops with the creating thread's own task
    // The tasks' progress, kept natively: the waits need neither the GIL nor the
    // interpreter's joins, which a Ctrl-C breaks off and which miss a signal that lands on
    // another thread.
    std::shared_ptr<Tasks> tasks_;
    BreakOff break_off_;
    py::object runner_;  // runner_(item): a task item's fn(*args) under stop_
    py::object executor_;
    py::object future_type_;  // concurrent.futures.Future, taken with the executor's class
    py::list futures_;
    std::size_t collected_ = 0;  // futures handed out by collect()
    bool shut_ = false;
    // The main thread's submissions, started at its first one, and its thread; both set
    // only once the thread runs.
    std::shared_ptr<Submitter> submitter_;
    py::object submitter_thread_;

    void refuse_when_stopped() const;
    // The futures of the tasks of these indices, counted as collected.
    std::vector<py::object> futures_of(const std::vector<std::size_t>& ended);
    // Enters a new task, whose item is (future, index, fn, *args).
    void enter(const py::tuple& item);
    // executor.submit(runner_, item): at once, or from the main thread through the submitter.
    void hand_over(py::tuple item);
    // Ends the submitter once it has handed over what it holds (or, stopped, refused it),
    // and joins its thread.
    void close_submitter();
    // After the executor cancelled its queued work: ends the tasks whose work it cancelled.
    void end_cancelled();
    // Breaks off the requests of the running tasks, if any.
    void break_off() const;
    // Stops the pool, in the order above. A Ctrl-C meanwhile does not cut it short: the
    // first is returned, for the caller to raise or drop.
    std::optional<py::error_already_set> stop();
};

// Runs `submit(pool)` and waits for everything it submitted, with the rules above: on any
// error raised while submitting or waiting, the pool is shut down (and stopped, for an
// interrupt) before the error propagates.
template <class Submit>
void run(py::handle max_workers, Submit&& submit, BreakOff break_off = {}) {
    Pool pool(max_workers, std::move(break_off));
    try {
        submit(pool);
        pool.wait();
    } catch (py::error_already_set& e) {
        pool.shutdown(!e.matches(PyExc_Exception));
        pool.raise_interrupt_for(e);
        throw;
    }
    pool.shutdown(false);
}

// executor.map(fn, items) made whole: every result in input order, or the first failure in
// input order once every call has ended.
py::list map(py::handle max_workers, py::handle fn, py::handle items);

}  // namespace brivel::pool
