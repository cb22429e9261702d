#include "common/fork.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/gil.hpp"
#include "common/ns.hpp"
#include "common/process.hpp"

namespace brivel::fork {
namespace {

// The hooks below are installed once, by the first module that registers a part: these
// thread-locals are that module's copy, which all its hooks use.
//
// The parts of one fork in the order it visits them, as they were when its `before` ran: a
// part added meanwhile (another thread ran while a part waited) waits for the next fork, and
// gets no `after` without its `before`.
struct Visit {
    std::uint8_t order[kMostParts];
    std::uint8_t count;
};

// The forks this thread is making: one, but for a fork made by a signal handler that runs
// during one (deeper ones go without the parts). No heap: what a fork writes after fork() is
// copied page by page.
constexpr int kDeepest = 4;
thread_local Visit forks_here[kDeepest];
thread_local int depth = 0;
thread_local bool interrupted = false;      // a Ctrl-C taken during this thread's fork
thread_local PyObject* deferred = nullptr;  // a signal handler's error, for os.fork() in the parent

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

// Runs the handlers of the signals that are pending (the main thread runs them; another does
// nothing here). The first error is kept and raised by os.fork() in the parent, as if the
// signal had arrived just after the fork.
void run_handlers() noexcept {
    for (int round = 0; round < 8 && PyErr_CheckSignals() < 0; ++round) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        if (value && trace) PyException_SetTraceback(value, trace);
        if (!deferred) std::swap(deferred, value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }
}

int raise_deferred(void* error) {
    PyObject* e = static_cast<PyObject*>(error);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    Py_DECREF(e);
    return -1;
}

// The parts registered now, in rank order (among equal ranks, in the order they came).
Visit visit() {
    const Process::Forks& forks = process().forks;
    Visit v{};
    v.count = static_cast<std::uint8_t>(forks.count);
    for (std::uint8_t i = 0; i < v.count; ++i) {
        std::uint8_t at = i;
        for (; at > 0 && forks.parts[v.order[at - 1]].rank > forks.parts[i].rank; --at) v.order[at] = v.order[at - 1];
        v.order[at] = i;
    }
    return v;
}

template <void (*Part::*Fn)() noexcept>
void in_order(const Visit& v) {
    const auto& parts = process().forks.parts;
    for (std::uint8_t i = 0; i < v.count; ++i)
        if (const Part& p = parts[v.order[i]]; p.*Fn) (p.*Fn)();
}

template <void (*Part::*Fn)() noexcept>
void in_reverse(const Visit& v) {
    const auto& parts = process().forks.parts;
    for (std::uint8_t i = v.count; i-- > 0;)
        if (const Part& p = parts[v.order[i]]; p.*Fn) (p.*Fn)();
}

// The parts wait; a Ctrl-C that arrived meanwhile is taken, not run. The other signals that
// arrived during the wait are not left pending either: the hooks that run after this one (the
// logging module's) would run their handlers in their own Python code, while the fork holds
// what the parts took, and drop their errors. So the parts let go, the handlers run with
// nothing held for the fork (a module call they make goes as anywhere else), and the parts
// wait again: as briefly as nothing else started meanwhile, a few native steps without it.
// Sets the calling thread's fork deadline (deadline()) for one scope; a fork made by a
// signal handler meanwhile sets its own, and gives this one back.
class DeadlineScope {
  public:
    DeadlineScope() {
        auto& d = process().forks;
        const pthread_t self = ::pthread_self();
        const auto until = Clock::now() + kLongestWait;
        for (std::size_t i = 0; i < d.forks_waiting; ++i)
            if (pthread_equal(d.deadlines[i].thread, self)) {
                slot_ = i;
                previous_ = std::exchange(d.deadlines[i].until, until);
                return;
            }
        if (d.forks_waiting == d.deadlines.size()) return;  // deadline() gives each part its own
        slot_ = d.forks_waiting++;
        d.deadlines[slot_] = {self, until};
    }
    ~DeadlineScope() {
        auto& d = process().forks;
        if (slot_ == kNone) return;
        if (previous_) {
            d.deadlines[slot_].until = *previous_;
            return;
        }
        d.deadlines[slot_] = d.deadlines[--d.forks_waiting];
    }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t slot_ = kNone;
    std::optional<Clock::time_point> previous_;
};

PyObject* before(PyObject*, PyObject*) {
    DeadlineScope deadline;
    const Visit parts = depth < kDeepest ? visit() : Visit{};  // a copy: a handler may fork too
    if (depth < kDeepest) forks_here[depth] = parts;
    ++depth;
    in_order<&Part::before>(parts);
    take_interrupt();
    in_reverse<&Part::after_in_parent>(parts);
    run_handlers();
    take_interrupt();
    in_order<&Part::before>(parts);
    take_interrupt();
    Py_RETURN_NONE;
}

template <void (*Part::*Fn)() noexcept>
void after() {
    if (depth == 0) return;  // hooks installed while this fork was under way
    --depth;
    if (depth < kDeepest) in_reverse<Fn>(forks_here[depth]);
    give_back_interrupt();
}

PyObject* after_in_parent(PyObject*, PyObject*) {
    after<&Part::after_in_parent>();
    if (PyObject* error = std::exchange(deferred, nullptr)) {
        // Run by the main thread at its next turn: as os.fork() returns.
        if (Py_AddPendingCall(&raise_deferred, error) < 0) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
            Py_DECREF(error);
            PyErr_WriteUnraisable(nullptr);
        }
    }
    Py_RETURN_NONE;
}

PyObject* after_in_child(PyObject*, PyObject*) {
    if (auto& d = process().forks; d.forks_waiting > 0) d.forks_waiting = 0;  // other threads' forks
    after<&Part::after_in_child>();
    Py_CLEAR(deferred);  // the signal was the parent's
    Py_RETURN_NONE;
}

// Inside fork(), after every other part's `prepare`: a Ctrl-C that arrived since `before`
// (another hook, the interpreter's own import lock). Only where `before` ran on this thread:
// then the fork comes from the interpreter, which holds the GIL across fork().
void prepare_interrupt() noexcept {
    if (depth > 0) take_interrupt();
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
    for (std::size_t i = 0; i < forks.count; ++i)
        if (forks.parts[i].owner == part.owner) [[likely]]
            return;
    if (forks.count == kMostParts) {
        PyErr_SetString(PyExc_RuntimeError, "too many fork parts in one process");
        throw py::error_already_set();
    }
    if (!forks.hooks_installed) install_hooks(forks);
    forks.parts[forks.count++] = part;
    if (part.prepare || part.parent || part.child)
        forks.native.add(at_fork::Native{part.owner, part.rank, part.name, part.prepare, part.parent, part.child});
}

Clock::time_point deadline() noexcept {
    const auto& d = process().forks;
    const pthread_t self = ::pthread_self();
    for (std::size_t i = 0; i < d.forks_waiting; ++i)
        if (pthread_equal(d.deadlines[i].thread, self)) return d.deadlines[i].until;
    return Clock::now() + kLongestWait;
}

// The modules whose own before-fork hooks take locks that a module call made by a signal
// handler in ours needs (the thread pools' shutdown lock, taken by every submit; logging's
// module lock). The interpreter runs before-hooks in the reverse order of their registration:
// imported before ours are installed, theirs run after ours, and hold nothing yet while ours
// runs the handlers. Imported with the module itself, never by a thread that a fork could cut
// in the middle of an import.
constexpr const char* kHooksAfterOurs[] = {"concurrent.futures.thread", "logging"};

void adopt_native_registry() {
    for (const char* name : kHooksAfterOurs) ns::import(name);
    at_fork::adopt(&process().forks.native);
}

// ---------------------------------------------------------------- Work

bool Work::others_inside(pthread_t self) const noexcept {
    return std::any_of(inside_.begin(), inside_.end(), [&](const auto& t) { return !pthread_equal(t.first, self); });
}

bool Work::others_forking(pthread_t self) const noexcept {
    return std::any_of(forking_, forking_ + forks_, [&](pthread_t t) { return !pthread_equal(t, self); });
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
    if (work_.forks_ > 0) work_.changed_.notify_all();
}

bool Work::wait_for_others(Clock::time_point until) noexcept {
    const pthread_t self = ::pthread_self();
    {
        std::lock_guard<std::mutex> hold(m_);
        if (forks_ < kMostForks) forking_[forks_++] = self;  // more at once are not told apart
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
        auto t = std::find_if(forking_, forking_ + forks_, [&](pthread_t f) { return pthread_equal(f, self); });
        if (t != forking_ + forks_) *t = forking_[--forks_];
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
    const bool cut = gone != inside_.end();
    inside_.erase(gone, inside_.end());
    forks_ = 0;
    return cut;
}

}  // namespace brivel::fork
