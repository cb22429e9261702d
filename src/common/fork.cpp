#include "common/fork.hpp"

#include <algorithm>
#include <csignal>

#include "common/gil.hpp"
#include "common/ns.hpp"
#include "common/process.hpp"

namespace brivel::fork {
namespace {

// The hooks below are installed once, by the first module that registers a part: these
// thread-locals are that module's copy, which all its hooks use.
//
// The parts of the fork this thread is making, as they were when its `before` ran: a part
// added meanwhile (another thread ran while a part waited) waits for the next fork, and gets
// no `after` without its `before`. Non-empty from `before` to the end of the fork.
thread_local std::vector<Part> this_fork;
thread_local bool forking = false;  // `before` ran on this thread, the fork is not over yet
thread_local bool interrupted = false;  // a Ctrl-C taken during this thread's fork

// Takes a Ctrl-C that arrived on the main thread and has not been handled yet: the interpreter
// raises it no more. GIL held by the calling thread.
void take_interrupt() noexcept {
    if (PyOS_InterruptOccurred()) interrupted = true;  // 0 on any thread but the main one
}

// Trips the Ctrl-C taken during the fork again: os.fork() raises KeyboardInterrupt when it
// returns. In a child, the interpreter cleared the signals it had tripped before the hooks
// of the child ran, so this is the only Ctrl-C there.
void give_back_interrupt() noexcept {
    if (!interrupted) return;
    interrupted = false;
    PyErr_SetInterruptEx(SIGINT);
}

PyObject* before(PyObject*, PyObject*) {
    this_fork = process().forks.parts;
    forking = true;
    for (const Part& p : this_fork)
        if (p.before) p.before();
    // A Ctrl-C that arrived while the parts waited: the hooks that run after this one (the
    // logging module's, say) run Python code, which would run its handler and drop the
    // KeyboardInterrupt.
    take_interrupt();
    Py_RETURN_NONE;
}

template <void (*Part::*Fn)() noexcept>
void after() {
    if (!forking) return;  // hooks installed while this fork was under way
    for (auto p = this_fork.rbegin(); p != this_fork.rend(); ++p)
        if ((*p).*Fn) ((*p).*Fn)();
    this_fork.clear();
    forking = false;
    give_back_interrupt();
}

PyObject* after_in_parent(PyObject*, PyObject*) {
    after<&Part::after_in_parent>();
    Py_RETURN_NONE;
}

PyObject* after_in_child(PyObject*, PyObject*) {
    after<&Part::after_in_child>();
    Py_RETURN_NONE;
}

// Inside fork(), after every other part's `prepare`: a Ctrl-C that arrived since `before`
// (another hook, the interpreter's own import lock). Only where `before` ran on this thread:
// then the fork comes from the interpreter, which holds the GIL across fork().
void prepare_interrupt() noexcept {
    if (forking) take_interrupt();
}

PyMethodDef before_def{"_before_fork", &before, METH_NOARGS, "Waits for what a fork must not cut in half."};
PyMethodDef parent_def{"_after_fork_in_parent", &after_in_parent, METH_NOARGS, "Lets go of what the fork took."};
PyMethodDef child_def{"_after_fork_in_child", &after_in_child, METH_NOARGS, "Renews what the child inherited."};

// The interrupt's own part is the helper's, with the hooks' thread-locals as its owner.
const int interrupt_owner = 0;

void install_hooks(Process::Forks& forks) {
    py::object hook_before = steal_or_throw(PyCFunction_New(&before_def, nullptr));
    py::object hook_parent = steal_or_throw(PyCFunction_New(&parent_def, nullptr));
    py::object hook_child = steal_or_throw(PyCFunction_New(&child_def, nullptr));
    ns::import("os").attr("register_at_fork")(py::arg("before") = hook_before,
                                              py::arg("after_in_parent") = hook_parent,
                                              py::arg("after_in_child") = hook_child);
    forks.hooks_installed = true;
    forks.native.add(at_fork::Native{&interrupt_owner, Rank::interrupt, "interrupt", &prepare_interrupt});
}

}  // namespace

void add(const Part& part) {
    Process::Forks& forks = process().forks;
    for (const Part& p : forks.parts)
        if (p.owner == part.owner) return;
    if (!forks.hooks_installed) install_hooks(forks);
    auto at = std::upper_bound(forks.parts.begin(), forks.parts.end(), part,
                               [](const Part& a, const Part& b) { return a.rank < b.rank; });
    forks.parts.insert(at, part);
    if (part.prepare || part.parent || part.child)
        forks.native.add(at_fork::Native{part.owner, part.rank, part.name, part.prepare, part.parent, part.child});
}

void adopt_native_registry() { at_fork::adopt(&process().forks.native); }

// ---------------------------------------------------------------- Work

bool Work::others_inside(pthread_t self) const noexcept {
    return std::any_of(inside_.begin(), inside_.end(), [&](const auto& t) { return !pthread_equal(t.first, self); });
}

bool Work::others_forking(pthread_t self) const noexcept {
    return std::any_of(forking_.begin(), forking_.end(), [&](pthread_t t) { return !pthread_equal(t, self); });
}

Work::Inside::Inside(Work& work) : work_(work) {
    const pthread_t self = ::pthread_self();
    auto enter = [&] {
        for (auto& t : work.inside_)
            if (pthread_equal(t.first, self)) {
                ++t.second;
                return;
            }
        work.inside_.emplace_back(self, 1);
    };
    {
        std::lock_guard<std::mutex> hold(work.m_);
        if (!work.others_forking(self)) {
            enter();
            return;
        }
    }
    // A fork waits: it goes first. The mutex is never held while the GIL is taken back.
    gil::Release nogil;
    std::unique_lock<std::mutex> hold(work.m_);
    work.changed_.wait_for(hold, kLongestWait + std::chrono::seconds(1), [&] { return !work.others_forking(self); });
    enter();
}

Work::Inside::~Inside() {
    const pthread_t self = ::pthread_self();
    std::lock_guard<std::mutex> hold(work_.m_);
    auto& inside = work_.inside_;
    for (auto t = inside.begin(); t != inside.end(); ++t)
        if (pthread_equal(t->first, self)) {
            if (--t->second == 0) inside.erase(t);
            break;
        }
    if (!work_.forking_.empty()) work_.changed_.notify_all();
}

bool Work::wait_for_others(Clock::time_point until) noexcept {
    const pthread_t self = ::pthread_self();
    {
        std::lock_guard<std::mutex> hold(m_);
        forking_.push_back(self);
        if (!others_inside(self)) return true;
    }
    gil::Release nogil;
    std::unique_lock<std::mutex> hold(m_);
    return changed_.wait_until(hold, until, [&] { return !others_inside(self); });
}

void Work::fork_done() noexcept {
    const pthread_t self = ::pthread_self();
    {
        std::lock_guard<std::mutex> hold(m_);
        auto t = std::find_if(forking_.begin(), forking_.end(), [&](pthread_t f) { return pthread_equal(f, self); });
        if (t != forking_.end()) forking_.erase(t);
    }
    changed_.notify_all();
}

bool Work::renew_in_child() noexcept {
    // Threads that are gone may have held the mutex or waited on the condition variable:
    // new ones, the old never destroyed (destroying a condition variable waits for its
    // waiters).
    ::new (static_cast<void*>(&m_)) std::mutex();
    ::new (static_cast<void*>(&changed_)) std::condition_variable();
    const pthread_t self = ::pthread_self();
    const auto gone = std::remove_if(inside_.begin(), inside_.end(), [&](const auto& t) { return !pthread_equal(t.first, self); });
    cut_ = gone != inside_.end();
    inside_.erase(gone, inside_.end());
    forking_.clear();
    return cut_;
}

}  // namespace brivel::fork
