#include "common/interrupt.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/ns.hpp"

namespace brivel::interrupt {

namespace {

thread_local std::shared_ptr<cancel::Token> current;

}  // namespace

std::shared_ptr<cancel::Token> ambient() { return current; }

TaskScope::TaskScope(std::shared_ptr<cancel::Token> stop) : previous_(std::move(current)) {
    current = std::move(stop);
}

TaskScope::~TaskScope() { current = std::move(previous_); }

namespace {

// The attribute that marks a stop's KeyboardInterrupt. A name, not an identity: each of the
// package's modules raises its own, and a task of one may meet another's.
constexpr const char* kStopMark = "_brivel_stop";

}  // namespace

void raise_stopped() {
    py::object e = steal_or_throw(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    if (PyObject_SetAttrString(e.ptr(), kStopMark, Py_True) != 0) throw py::error_already_set();
    PyErr_SetObject(PyExc_KeyboardInterrupt, e.ptr());
    throw py::error_already_set();
}

bool from_stop(const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) && py::hasattr(e.value(), kStopMark);
}

bool stopped() { return current && current->requested(); }

void raise_if_stopped() {
    if (stopped()) raise_stopped();
}

bool is_time_sleep(py::handle fn, py::handle time) {
    if (!PyCFunction_Check(fn.ptr()) || PyCFunction_GET_SELF(fn.ptr()) != time.ptr()) return false;
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml->ml_name, "sleep") == 0;
}

void sleep(py::handle seconds) {
    py::object time = ns::import("time");
    py::object fn = time.attr("sleep");
    if (!is_time_sleep(fn, time)) {
        fn(seconds);
        raise_if_stopped();
        return;
    }
    const double s = py::cast<double>(seconds);
    if (!(s >= 0)) {
        fn(seconds);  // the interpreter's own error for a negative or NaN time
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(s, 1e9)));
    run([&](const cancel::Token& stop) {
        for (Clock::time_point now = Clock::now(); now < until && !stop.stopped(); now = Clock::now())
            std::this_thread::sleep_for(std::min<Clock::duration>(kSignalPoll, until - now));
    });
}

Job::Job() : token_(current), signals_(_PyOS_IsMainThread() != 0) {
    if (token_.requested()) raise_stopped();
}

void Job::finish() {
    if (error_) {
        py::error_already_set e = std::move(*error_);
        error_.reset();
        throw e;
    }
    if (token_.requested()) raise_stopped();
}

Job::Running::Running(Job& job) {
    if (job.signals_) watch_.emplace(job.token_, &Job::check_signals, &job, kSignalPoll);
}

bool Job::check_signals(void* p) noexcept {
    auto* job = static_cast<Job*>(p);
    if (job->error_) return true;  // one error is enough; the job is on its way out
    try {
        gil::Acquire held;
        if (PyErr_CheckSignals() == 0) return false;
        job->error_.emplace();  // takes the handler's error
    } catch (...) {
        // No room to keep the error: the job still stops, with KeyboardInterrupt.
    }
    return true;
}

}  // namespace brivel::interrupt
