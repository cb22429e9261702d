#include "common/pool.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/net.hpp"
#include "common/ns.hpp"

namespace brivel::pool {

using namespace pybind11::literals;

// Shared by the pool and its tasks, which may outlive it (a stopped pool leaves tasks that
// do not end in time).
struct Tasks {
    std::mutex m;
    std::condition_variable changed;
    int running = 0;
    std::size_t ended_in_all = 0;
    std::vector<std::size_t> ended;  // indices of the tasks ended and not yet collected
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

    void start() {
        std::lock_guard<std::mutex> hold(m);
        ++running;
    }
    // Enters task `index` as ended, whether it ran (`ran`) or was refused before it started.
    void end(std::size_t index, bool ran) {
        {
            std::lock_guard<std::mutex> hold(m);
            if (ran) --running;
            ++ended_in_all;
            ended.push_back(index);
        }
        changed.notify_all();
    }

    [[noreturn]] void raise_interrupt() const {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.ptr())), interrupt.ptr());
        throw py::error_already_set();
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
            if (!errors::ordinary(e) && interrupt) raise_interrupt();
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

// Counts one task as running; at its end it is entered as ended, whatever happened.
class Counted {
  public:
    Counted(Tasks& tasks, std::size_t index) : tasks_(tasks), index_(index) { tasks_.start(); }
    ~Counted() { tasks_.end(index_, true); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

  private:
    Tasks& tasks_;
    std::size_t index_;
};

// Settles a task's future with the error being handled (a failure to settle it is left: the
// future's own state refuses only a second result).
void settle(py::handle future, py::error_already_set& e) {
    py::object value = e.value();
    if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    try {
        future.attr("set_exception")(value);
    } catch (py::error_already_set&) {
    }
}

// Settles the future of a task that a stopped pool does not start.
void refuse(py::handle future) {
    try {
        interrupt::raise_stopped();
    } catch (py::error_already_set& e) {
        settle(future, e);
    }
}

std::size_t index_of(py::handle call, Py_ssize_t at) { return py::cast<std::size_t>(PyTuple_GET_ITEM(call.ptr(), at)); }

// Runs one task on a worker thread with `stop` as that thread's ambient stop; a task that
// starts once the pool is stopped does not run, and one that raises an interrupt stops the
// pool, and every pool it works for, at once, before the waiting thread has even seen it.
// `a` is (future, index, fn, *args); the future is settled before the task counts as ended,
// so a collected future always has its result.
py::object run_task(const std::shared_ptr<cancel::Token>& stop, const std::shared_ptr<Tasks>& pool_tasks, py::args a) {
    Tasks& tasks = *pool_tasks;
    py::handle future = PyTuple_GET_ITEM(a.ptr(), 0);
    Counted counted(tasks, index_of(a, 1));
    interrupt::TaskScope scope(stop);
    std::shared_ptr<Tasks> outer = std::exchange(current_tasks, pool_tasks);
    struct Restore {
        std::shared_ptr<Tasks>& outer;
        ~Restore() { current_tasks = std::move(outer); }
    } restore{outer};
    if (stop->requested()) {
        refuse(future);
        return py::none();
    }
    try {
        py::tuple rest = steal_or_throw<py::tuple>(PyTuple_GetSlice(a.ptr(), 3, PY_SSIZE_T_MAX));
        py::object result = steal_or_throw(PyObject_Call(PyTuple_GET_ITEM(a.ptr(), 2), rest.ptr(), nullptr));
        future.attr("set_result")(result);
    } catch (py::error_already_set& e) {
        if (!errors::ordinary(e) && !tasks.interrupt) {
            tasks.enter_interrupt(e.value());
            stop->request_all();
        }
        settle(future, e);
    } catch (...) {
        errors::set_error_from_current(PyExc_RuntimeError);
        py::error_already_set e;
        settle(future, e);
    }
    return py::none();
}

}  // namespace

// The main thread's hand-over to the executor: a native thread, where no signal handler
// ever runs, takes the GIL only to call executor.submit for what the main thread queued.
// Once the pool is stopped it refuses what is still queued instead. It ends when the pool
// closes it, and the pool joins it: it never outlives the pool.
class Submitter {
  public:
    Submitter(py::object executor, std::shared_ptr<cancel::Token> stop, std::shared_ptr<Tasks> tasks)
        : executor_(std::move(executor)), stop_(std::move(stop)), tasks_(std::move(tasks)), thread_([this] { serve(); }) {}
    ~Submitter() { close(); }
    Submitter(const Submitter&) = delete;
    Submitter& operator=(const Submitter&) = delete;

    // Queues executor.submit(*call); the GIL is held.
    void push(py::tuple call) {
        bool was_idle;
        {
            std::lock_guard<std::mutex> hold(m_);
            was_idle = queued_.empty();
            queued_.push_back(std::move(call));
        }
        if (was_idle) wake_.notify_one();  // a busy submitter looks at the queue again anyway
    }

    // Lets the thread hand over (or refuse) what is queued, then joins it; the GIL is held.
    void close() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(m_);
            closing_ = true;
        }
        wake_.notify_one();
        gil::Release nogil;
        thread_.join();
    }

  private:
    py::object executor_;
    std::shared_ptr<cancel::Token> stop_;
    std::shared_ptr<Tasks> tasks_;
    std::mutex m_;
    std::condition_variable wake_;
    std::vector<py::tuple> queued_;  // moved in and out without touching reference counts
    bool closing_ = false;
    std::thread thread_;

    void serve() noexcept {
        gil::Acquire held;  // this thread's state for its whole life
        for (;;) {
            std::vector<py::tuple> batch;
            bool last;
            {
                gil::Release nogil;
                std::unique_lock<std::mutex> hold(m_);
                wake_.wait(hold, [&] { return !queued_.empty() || closing_; });
                batch.swap(queued_);
                last = closing_;
            }
            for (const py::tuple& call : batch) hand_over(call);
            batch.clear();  // the references go with the GIL held
            if (last) return;
        }
    }

    void hand_over(const py::tuple& call) noexcept {
        py::handle future = PyTuple_GET_ITEM(call.ptr(), 1);
        try {
            if (stop_->requested()) {
                refuse(future);
            } else {
                try {
                    steal_or_throw(PyObject_Call(executor_.attr("submit").ptr(), call.ptr(), nullptr));
                    return;
                } catch (py::error_already_set& e) {
                    settle(future, e);  // the executor refused it (the interpreter is exiting)
                }
            }
            tasks_->end(index_of(call, 2), false);
        } catch (...) {
            // Nothing of this thread may escape it; a future left unsettled here only fails
            // to report, its pool still ends by its stop.
        }
    }
};

Pool::Pool(py::handle max_workers, BreakOff break_off)
    : stop_(std::make_shared<cancel::Token>(interrupt::ambient())),
      tasks_(std::make_shared<Tasks>()),
      break_off_(std::move(break_off)) {
    std::shared_ptr<cancel::Token> stop = stop_;
    std::shared_ptr<Tasks> tasks = tasks_;
    tasks->parent = current_tasks;
    runner_ = py::cpp_function([stop, tasks](py::args a) { return run_task(stop, tasks, std::move(a)); },
                               py::name("_task"));
    py::object futures = ns::import("concurrent.futures");
    future_type_ = futures.attr("Future");
    executor_ = futures.attr("ThreadPoolExecutor")("max_workers"_a = max_workers);
}

Pool::~Pool() {
    if (shut_) return;
    // A C++ exception is on its way out: stop the queue without raising from here.
    py::error_scope keep;
    try {
        shutdown(true);
    } catch (py::error_already_set&) {
    }
}

void Pool::refuse_when_stopped() const {
    interrupt::raise_if_stopped();  // the pool this thread works for
    if (tasks_->interrupt) tasks_->raise_interrupt();
}

void Pool::raise_interrupt_for(const py::error_already_set& e) const {
    if (!errors::ordinary(e) && tasks_->interrupt) tasks_->raise_interrupt();
}

void Pool::hand_over(py::tuple call) {
    if (!_PyOS_IsMainThread()) {
        steal_or_throw(PyObject_Call(executor_.attr("submit").ptr(), call.ptr(), nullptr));
        return;
    }
    if (shut_) {
        PyErr_SetString(PyExc_RuntimeError, "cannot schedule new futures after shutdown");
        throw py::error_already_set();
    }
    if (!submitter_) submitter_ = std::make_shared<Submitter>(executor_, stop_, tasks_);
    submitter_->push(std::move(call));
}

void Pool::close_submitter() {
    if (submitter_) submitter_->close();
}

std::vector<py::object> Pool::collect() {
    std::vector<std::size_t> ended;
    Tasks& tasks = *tasks_;
    tasks.await([&] {
        if (tasks.ended.empty()) return false;
        ended.swap(tasks.ended);
        return true;
    });
    collected_ += ended.size();
    std::vector<py::object> out;
    out.reserve(ended.size());
    for (std::size_t i : ended) out.push_back(futures_[i]);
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
                if (!e.matches(PyExc_Exception)) {
                    if (tasks_->interrupt) tasks_->raise_interrupt();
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

void Pool::stop_and_drain() {
    stop_->request();
    if (break_off_) break_off_();
    close_submitter();  // what it still holds is refused, not started
    {
        py::error_scope keep;  // a second Ctrl-C here must not cut the drain short
        try {
            executor_.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
        } catch (py::error_already_set&) {
        }
    }
    Tasks& tasks = *tasks_;
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    for (;;) {
        {
            gil::Release nogil;
            std::unique_lock<std::mutex> hold(tasks.m);
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + kBreakOffAgain);
            if (tasks.changed.wait_until(hold, until, [&] { return tasks.running == 0; })) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        if (break_off_) break_off_();
    }
}

void Pool::shutdown(bool stop) {
    shut_ = true;
    if (stop) return stop_and_drain();
    const auto submitted = static_cast<std::size_t>(PyList_GET_SIZE(futures_.ptr()));
    Tasks& tasks = *tasks_;
    try {
        tasks.await([&] { return tasks.ended_in_all >= submitted; });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) stop_and_drain();
        throw;
    }
    close_submitter();  // it has handed over every task by now
    executor_.attr("shutdown")("wait"_a = true);  // its threads are idle by now
}

void Pool::abandon() {
    shut_ = true;
    stop_->request();
    close_submitter();
    executor_.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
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
