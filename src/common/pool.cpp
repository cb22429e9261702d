#include "common/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/net/break_off.hpp"
#include "common/ns.hpp"
#include "common/thread.hpp"

namespace brivel::pool {

using namespace pybind11::literals;

namespace {

// A task's item: (future, index, fn, *args), as the pool enters it and the runner reads it.
constexpr Py_ssize_t kFuture = 0, kIndex = 1, kFn = 2, kArgs = 3;

py::handle item_future(const py::tuple& item) { return PyTuple_GET_ITEM(item.ptr(), kFuture); }
std::size_t item_index(const py::tuple& item) { return py::cast<std::size_t>(PyTuple_GET_ITEM(item.ptr(), kIndex)); }

// Settles a task's future with the exception being handled, a C++ one as RuntimeError (a
// failure to settle it is left: the future's own state refuses only a second result).
void settle_current(py::handle future) noexcept {
    try {
        try {
            throw;
        } catch (py::error_already_set& e) {
            py::object value = e.value();
            if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
            future.attr("set_exception")(value);
        } catch (...) {
            errors::set_error_from_current(PyExc_RuntimeError);
            py::error_already_set e;
            future.attr("set_exception")(e.value());
        }
    } catch (...) {
    }
}

// The executor's future `handed` was cancelled. Its state is read without its lock: the
// cancelled() method takes it in Python code, where a further Ctrl-C would leave it held and
// the worker about to run the task blocked on it for good.
bool cancelled(const py::object& handed) {
    py::object state = py::getattr(handed, "_state", py::none());
    return PyUnicode_Check(state.ptr()) && (PyUnicode_CompareWithASCIIString(state.ptr(), "CANCELLED") == 0 ||
                                            PyUnicode_CompareWithASCIIString(state.ptr(), "CANCELLED_AND_NOTIFIED") == 0);
}

}  // namespace

// Why a task does not run.
enum class Unrun {
    stopped,    // the pool was stopped first: its future gets the stop's KeyboardInterrupt
    failed,     // its hand-over failed: its future gets the failure being handled
    cancelled,  // the stop's shutdown cancelled its work: its future is cancelled
};

// Shared by the pool and its tasks, which may outlive it (a stopped pool leaves tasks that
// do not end in time).
struct Tasks {
    std::mutex m;
    std::condition_variable changed;
    // The threads running a task, as PyThread_get_thread_ident(), one entry per task.
    std::vector<unsigned long> runners;
    std::size_t ended_in_all = 0;
    // Indices of the tasks ended and not yet collected. Room for every task entered is made
    // as it is entered, so that ending one never allocates.
    std::vector<std::size_t> ended;
    std::vector<bool> claimed;  // by index: run, or refused, already
    // By index, the executor's future of each task handed over, else None (under the GIL).
    std::vector<py::object> handed;
    // The interrupt a task raised, which stopped the pool (under the GIL): the waiting thread
    // raises it rather than the KeyboardInterrupt of a task that the stop then refused, or
    // of the stop itself.
    py::object interrupt;
    // The tasks of the pool whose task created this pool: an interrupt is entered there too.
    std::shared_ptr<Tasks> parent;

    // Enters the interrupt `value` that a task raised here and in every pool it works for.
    void enter_interrupt(py::handle value) {
        for (Tasks* t = this; t; t = t->parent.get())
            if (!t->interrupt) t->interrupt = py::reinterpret_borrow<py::object>(value);
    }
    [[noreturn]] void raise_interrupt() const {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.ptr())), interrupt.ptr());
        throw py::error_already_set();
    }
    // With `e` an interrupt: raises instead the interrupt a task entered here, if any (`e`
    // may be only the stop's own, or a task's that the stop refused).
    void raise_interrupt_for(const py::error_already_set& e) const {
        if (!errors::ordinary(e) && interrupt) raise_interrupt();
    }

    // A new task, of the next index; all or nothing. The GIL is held.
    void enter() {
        std::lock_guard<std::mutex> hold(m);
        const std::size_t n = claimed.size() + 1;
        if (ended.capacity() < n) ended.reserve(2 * n);
        if (runners.capacity() < n) runners.reserve(2 * n);
        if (handed.capacity() < n) handed.reserve(2 * n);
        claimed.push_back(false);
        handed.emplace_back(py::none());  // within the room made above
    }
    // Claims task `index` for whoever ends it (with `run` the worker about to run it); false
    // when another did first.
    bool claim(std::size_t index, bool run) noexcept {
        std::lock_guard<std::mutex> hold(m);
        if (claimed[index]) return false;
        claimed[index] = true;
        if (run) runners.push_back(PyThread_get_thread_ident());  // within the room made by enter()
        return true;
    }
    bool claimed_already(std::size_t index) {
        std::lock_guard<std::mutex> hold(m);
        return claimed[index];
    }
    // Enters a claimed task as ended, whether it ran (`ran`) or not.
    void end(std::size_t index, bool ran) noexcept {
        {
            std::lock_guard<std::mutex> hold(m);
            if (ran) {
                auto self = std::find(runners.begin(), runners.end(), PyThread_get_thread_ident());
                if (self != runners.end()) runners.erase(self);
            }
            ++ended_in_all;
            ended.push_back(index);  // within the room made by enter()
        }
        changed.notify_all();
    }
    // Ends task `index`, which does not run, unless another claimed it first (the executor
    // may run what its failed submit queued): its future is settled as `why` says.
    void end_unrun(std::size_t index, py::handle future, Unrun why) noexcept {
        if (!claim(index, false)) return;
        switch (why) {
            case Unrun::stopped:
                try {
                    interrupt::raise_stopped();
                } catch (...) {
                    settle_current(future);
                }
                break;
            case Unrun::failed:
                settle_current(future);
                break;
            case Unrun::cancelled:
                // As the executor settles its own: waiters in concurrent.futures.wait() learn of it too.
                try {
                    future.attr("cancel")();
                    future.attr("set_running_or_notify_cancel")();
                } catch (...) {
                }
                break;
        }
        end(index, false);
    }

    // Waits until `done()` holds (under the lock), answering Ctrl-C as interrupt::run does.
    template <class Done>
    void await(Done done) {
        try {
            interrupt::run([&](const cancel::Token& stop) {
                for (;;) {
                    {
                        std::unique_lock<std::mutex> hold(m);
                        if (changed.wait_for(hold, interrupt::kSignalPoll, done)) return;
                    }
                    // Outside the lock: looking at the signals takes the GIL, which a task
                    // that ends may hold while it waits for the lock.
                    if (stop.stopped(true)) return;
                }
            });
        } catch (py::error_already_set& e) {
            raise_interrupt_for(e);
            throw;
        }
    }
};

namespace {

// The tasks of the pool whose task this thread is running, or null.
thread_local std::shared_ptr<Tasks> current_tasks;

// How often a stopped pool breaks off requests again while it waits: a task may have
// opened a connection after the last time.
constexpr std::chrono::milliseconds kBreakOffAgain{100};

// Runs one task item on a worker thread with `stop` as that thread's ambient stop; a task
// that starts once the pool is stopped does not run, and one that raises a new interrupt
// stops the pool, and every pool it works for, at once, before the waiting thread has even
// seen it. The future is settled before the task counts as ended, so a collected future
// always has its result.
void run_task(const std::shared_ptr<cancel::Token>& stop, const std::shared_ptr<Tasks>& pool_tasks, const py::tuple& item) {
    Tasks& tasks = *pool_tasks;
    const std::size_t index = item_index(item);
    py::handle future = item_future(item);
    if (stop->requested()) return tasks.end_unrun(index, future, Unrun::stopped);
    if (!tasks.claim(index, true)) return;  // ended already: its hand-over failed
    tasks.handed[index] = py::none();  // a started task is never cancelled: its executor future goes
    struct Ended {
        Tasks& tasks;
        std::size_t index;
        ~Ended() { tasks.end(index, true); }
    } ended{tasks, index};
    interrupt::TaskScope scope(stop);
    std::shared_ptr<Tasks> outer = std::exchange(current_tasks, pool_tasks);
    struct Restore {
        std::shared_ptr<Tasks>& outer;
        ~Restore() { current_tasks = std::move(outer); }
    } restore{outer};
    try {
        py::tuple args = steal_or_throw<py::tuple>(PyTuple_GetSlice(item.ptr(), kArgs, PY_SSIZE_T_MAX));
        py::object result = steal_or_throw(PyObject_Call(PyTuple_GET_ITEM(item.ptr(), kFn), args.ptr(), nullptr));
        future.attr("set_result")(result);
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e) && !interrupt::from_stop(e) && !tasks.interrupt) {
            tasks.enter_interrupt(e.value());
            stop->request_all();
        }
        settle_current(future);
    } catch (...) {
        settle_current(future);
    }
}

// executor.submit(runner, item); the executor's future is kept for the stop (end_cancelled)
// while the task has not started. (Both steps hold the GIL, as does the runner's release of it.)
void submit_item(const py::object& executor, const py::object& runner, Tasks& tasks, const py::tuple& item) {
    py::object handed = steal_or_throw(
        PyObject_CallMethodObjArgs(executor.ptr(), intern("submit").ptr(), runner.ptr(), item.ptr(), nullptr));
    const std::size_t index = item_index(item);
    // Only now: enter() may move the vector meanwhile.
    if (!tasks.claimed_already(index)) tasks.handed[index] = std::move(handed);
}

}  // namespace

// The main thread's hand-over to the executor: the target of a threading.Thread, where no
// signal handler ever runs, which calls executor.submit for what the main thread queued.
// Once the pool is stopped it refuses what is still queued instead. It ends when the pool
// closes it, and the pool joins its thread: it never outlives the call. Shared by the pool
// and that thread's target.
class Submitter {
  public:
    Submitter(py::object executor, py::object runner, std::shared_ptr<cancel::Token> stop, std::shared_ptr<Tasks> tasks)
        : executor_(std::move(executor)),
          runner_(std::move(runner)),
          stop_(std::move(stop)),
          tasks_(std::move(tasks)) {}
    Submitter(const Submitter&) = delete;
    Submitter& operator=(const Submitter&) = delete;

    // Queues an item; the GIL is held.
    void push(py::tuple item) {
        bool was_idle;
        {
            std::lock_guard<std::mutex> hold(m_);
            was_idle = queued_.empty();
            queued_.push_back(std::move(item));
        }
        if (was_idle) wake_.notify_one();  // a busy submitter looks at the queue again anyway
    }

    // Lets the thread hand over (or refuse) what is queued and waits until it has. Plain
    // C++, with the GIL released: no Ctrl-C can cut it short. The GIL is held.
    void close() {
        {
            std::lock_guard<std::mutex> hold(m_);
            closing_ = true;
        }
        wake_.notify_one();
        gil::Release nogil;
        std::unique_lock<std::mutex> hold(m_);
        wake_.wait(hold, [&] { return served_; });
    }

    // The thread's target: runs with the GIL, which it lets go while it waits.
    void serve() noexcept {
        for (bool last = false; !last;) {
            std::vector<py::tuple> batch;
            {
                gil::Release nogil;
                std::unique_lock<std::mutex> hold(m_);
                wake_.wait(hold, [&] { return !queued_.empty() || closing_; });
                batch.swap(queued_);
                last = closing_;
            }
            for (const py::tuple& item : batch) hand_over(item);
        }
        {
            std::lock_guard<std::mutex> hold(m_);
            served_ = true;
        }
        wake_.notify_all();
    }

  private:
    py::object executor_, runner_;
    std::shared_ptr<cancel::Token> stop_;
    std::shared_ptr<Tasks> tasks_;
    std::mutex m_;
    std::condition_variable wake_;
    std::vector<py::tuple> queued_;  // moved in and out without touching reference counts
    bool closing_ = false, served_ = false;

    void hand_over(const py::tuple& item) noexcept {
        py::handle future = item_future(item);
        std::size_t index = 0;
        try {
            index = item_index(item);
            if (stop_->requested()) return tasks_->end_unrun(index, future, Unrun::stopped);
            submit_item(executor_, runner_, *tasks_, item);
        } catch (...) {
            // The executor refused it (the interpreter is exiting, no thread for it).
            tasks_->end_unrun(index, future, Unrun::failed);
        }
    }
};

Pool::Pool(py::handle max_workers, BreakOff break_off)
    : stop_(std::make_shared<cancel::Token>(interrupt::ambient())),
      tasks_(std::make_shared<Tasks>()),
      break_off_(std::move(break_off)) {
    std::shared_ptr<cancel::Token> stop = stop_;
    tasks_->parent = current_tasks;
    // The runner holds the tasks weakly: they keep the interrupt a task raised, whose frames
    // lead back to the executor's work item and so to the runner; a strong hold would close
    // a loop the garbage collector cannot see. A running task holds them for its run; one
    // whose pool is gone (a stop left it queued) has no one to report to, and does not run.
    runner_ = py::cpp_function(
        [stop, weak = std::weak_ptr<Tasks>(tasks_)](py::tuple item) {
            if (std::shared_ptr<Tasks> tasks = weak.lock()) run_task(stop, tasks, item);
        },
        py::name("_task"));
    py::object futures = ns::import("concurrent.futures");
    future_type_ = futures.attr("Future");
    executor_ = futures.attr("ThreadPoolExecutor")("max_workers"_a = max_workers);
}

Pool::~Pool() {
    if (shut_ && !submitter_) return;
    // A C++ exception is on its way out, or an ordinary error left a shutdown before it
    // closed the submitter: the pool is stopped, raising nothing from here.
    py::error_scope keep;
    stop();
}

void Pool::refuse_when_stopped() const {
    interrupt::raise_if_stopped();  // the pool this thread works for
    if (tasks_->interrupt) tasks_->raise_interrupt();
}

void Pool::raise_interrupt_for(const py::error_already_set& e) const { tasks_->raise_interrupt_for(e); }

void Pool::enter(const py::tuple& item) {
    if (shut_) {
        PyErr_SetString(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
        throw py::error_already_set();
    }
    futures_.append(item_future(item));
    try {
        tasks_->enter();
    } catch (...) {
        const Py_ssize_t n = PyList_GET_SIZE(futures_.ptr());
        PyList_SetSlice(futures_.ptr(), n - 1, n, nullptr);  // no task half entered
        throw;
    }
}

void Pool::hand_over(py::tuple item) {
    try {
        if (!_PyOS_IsMainThread()) return submit_item(executor_, runner_, *tasks_, item);
        if (!submitter_) {
            auto submitter = std::make_shared<Submitter>(executor_, runner_, stop_, tasks_);
            py::cpp_function serve([submitter] { submitter->serve(); }, py::name("_submit"));
            // Kept only once started: a start that failed leaves no thread to close.
            submitter_thread_ = thread::start(serve, "brivel-submit", false);
            submitter_ = std::move(submitter);
        }
        submitter_->push(item);
    } catch (...) {
        tasks_->end_unrun(item_index(item), item_future(item), Unrun::failed);
        throw;
    }
}

void Pool::close_submitter() {
    if (!submitter_) return;
    // Both taken before any Python code runs, where a Ctrl-C could leave them half closed.
    std::shared_ptr<Submitter> submitter = std::exchange(submitter_, nullptr);
    py::object thread = std::exchange(submitter_thread_, py::object());
    submitter->close();
    // Its target has returned: the join waits only for the thread's own last steps, so the
    // thread is gone from threading.enumerate() before the call returns, whichever way.
    thread::join(thread);
}

void Pool::end_cancelled() {
    Tasks& tasks = *tasks_;
    for (std::size_t i = 0; i < tasks.handed.size(); ++i) {
        const py::object& handed = tasks.handed[i];
        if (!handed.is_none() && cancelled(handed))
            tasks.end_unrun(i, PyList_GET_ITEM(futures_.ptr(), static_cast<Py_ssize_t>(i)), Unrun::cancelled);
    }
}

std::vector<py::object> Pool::collect() {
    std::vector<std::size_t> ended;
    Tasks& tasks = *tasks_;
    tasks.await([&] {
        if (tasks.ended.empty()) return false;
        ended.assign(tasks.ended.begin(), tasks.ended.end());
        tasks.ended.clear();  // keeps its room
        return true;
    });
    return futures_of(ended);
}

std::vector<py::object> Pool::collect_ended() {
    std::vector<std::size_t> ended;
    {
        // Tasks take the lock with the GIL held, and nothing waits for the GIL under it.
        std::lock_guard<std::mutex> hold(tasks_->m);
        ended.assign(tasks_->ended.begin(), tasks_->ended.end());
        tasks_->ended.clear();
    }
    return futures_of(ended);
}

std::vector<py::object> Pool::futures_of(const std::vector<std::size_t>& ended) {
    collected_ += ended.size();
    std::vector<py::object> out;
    out.reserve(ended.size());
    for (std::size_t i : ended) out.push_back(futures_[py::int_(i)]);
    return out;
}

py::object Pool::result(py::handle future) {
    for (;;)
        for (const py::object& f : collect())
            if (f.is(future)) return f.attr("result")();
}

void Pool::wait(bool input_order) {
    std::optional<py::error_already_set> first;
    while (collected_ < static_cast<std::size_t>(PyList_GET_SIZE(futures_.ptr()))) {
        for (const py::object& f : collect()) {
            try {
                f.attr("result")();
            } catch (py::error_already_set& e) {
                if (!errors::ordinary(e)) {
                    tasks_->raise_interrupt_for(e);
                    throw;
                }
                if (!first) first = std::move(e);
            }
        }
    }
    if (!first) return;
    if (input_order) results();  // raises the failure of the earliest submitted task
    throw std::move(*first);
}

py::list Pool::results() const {
    py::list out;
    for (py::handle f : futures_) out.append(f.attr("result")());
    return out;
}

void Pool::break_off() const {
    if (!break_off_) return;
    std::vector<unsigned long> runners;
    {
        std::lock_guard<std::mutex> hold(tasks_->m);
        if (tasks_->runners.empty()) return;  // nothing in flight
        runners = tasks_->runners;
    }
    break_off_(runners);  // raises nothing
}

std::optional<py::error_already_set> Pool::stop() {
    shut_ = true;
    stop_->request();
    py::error_scope keep;  // an error being raised stays as it was
    std::optional<py::error_already_set> interrupted;
    auto step = [&](auto&& fn) {
        try {
            fn();
        } catch (py::error_already_set& e) {
            if (!interrupted) interrupted = std::move(e);
        }
    };
    step([&] { close_submitter(); });  // first: what it still holds is refused, not started
    break_off();
    step([&] {
        executor_.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
        end_cancelled();
    });
    Tasks& tasks = *tasks_;
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    for (;;) {
        {
            gil::Release nogil;
            std::unique_lock<std::mutex> hold(tasks.m);
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + kBreakOffAgain);
            if (tasks.changed.wait_until(hold, until, [&] { return tasks.runners.empty(); })) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        break_off();
    }
    return interrupted;
}

void Pool::shutdown(bool stop) {
    if (stop) {
        this->stop();  // the caller raises its own interrupt
        return;
    }
    shut_ = true;
    const auto submitted = static_cast<std::size_t>(PyList_GET_SIZE(futures_.ptr()));
    Tasks& tasks = *tasks_;
    try {
        tasks.await([&] { return tasks.ended_in_all >= submitted; });
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e)) this->stop();
        throw;
    }
    close_submitter();  // it has handed over every task by now
    executor_.attr("shutdown")("wait"_a = true);  // its threads are idle by now
}

void Pool::abandon() {
    if (auto interrupted = stop()) throw std::move(*interrupted);
}

py::list map(py::handle max_workers, py::handle fn, py::handle items) {
    py::list out;
    run(max_workers, [&](Pool& pool) {
        for (py::handle item : items) pool.submit(fn, item);
        pool.wait(true);
        out = pool.results();
    });
    return out;
}

}  // namespace brivel::pool
