#include "overflow/monitor/lifecycle_lock.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/native_function.hpp"
#include "common/ns.hpp"
#include "overflow/monitor/support.hpp"
#include "overflow/state.hpp"

namespace brivel::overflow {

// The lock itself. Its own mutex is held only for a few steps, never while waiting for the
// GIL; the waits release the GIL first. Threads are told apart by their id, which the
// forking thread keeps in its child.
class LifecycleLock {
  public:
    // Takes the lock for the calling thread (GIL held). True when it closed its own level,
    // which was open to forks: release() opens it again.
    bool acquire() {
        const Id me = std::this_thread::get_id();
        bool nested = false;
        {
            std::lock_guard<std::mutex> hold(m_);
            if (owner_ == me) {
                ++depth_;
                if (!open_) return false;
                nested = true;
            } else if (Fork* fork = fork_of(me)) {
                // The thread makes a fork that went through another holder's open level: it
                // waits for nothing, least of all for its own fork.
                ++fork->guests;
                return false;
            }
        }
        if (!nested) {
            take_first();
            return false;
        }
        wait_for_forks_through();  // the nested call changes the monitors
        return true;
    }

    void release(bool reopen) {
        const Id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> hold(m_);
        if (owner_ == me) {
            if (--depth_ == 0) {
                owner_ = Id();
                open_ = false;
            } else if (reopen) {
                open_ = true;
            }
            changed_.notify_all();
        } else if (Fork* fork = fork_of(me); fork && fork->guests > 0) {
            --fork->guests;
        }
    }

    bool held_here() {
        const Id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> hold(m_);
        return owner_ == me || fork_of(me);
    }

    // Opens the holder's level to forks; false when the calling thread does not hold the
    // lock, or its level is open already.
    bool open() {
        std::lock_guard<std::mutex> hold(m_);
        if (owner_ != std::this_thread::get_id() || open_) return false;
        open_ = true;
        changed_.notify_all();
        return true;
    }

    // Closes the level opened by open().
    void close() { wait_for_forks_through(); }

    // ------------------------------------------------------------------------ the fork side

    // Before a fork (GIL held): waits, without the GIL and without running signal handlers,
    // until the lock is free or its holder's level is open. A thread that holds it, or makes
    // a fork already, goes on at once.
    void take_for_fork() {
        const Id me = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> hold(m_);
            if (owner_ == me) {
                ++depth_;
                forks_.push_back({me, true});
                return;
            }
            if (fork_of(me)) {  // a fork made by the at-fork hooks of another
                forks_.push_back({me, false});
                return;
            }
            ++forks_waiting_;
        }
        gil::Release nogil;
        std::unique_lock<std::mutex> hold(m_);
        changed_.wait(hold, [&] { return owner_ == Id() || open_; });
        --forks_waiting_;
        const bool owns = owner_ == Id();
        if (owns) {
            owner_ = me;
            depth_ = 1;
        }
        forks_.push_back({me, owns});
        changed_.notify_all();
    }

    // After the fork, in the parent (also when the fork failed).
    void fork_done_in_parent() {
        const Id me = std::this_thread::get_id();
        std::lock_guard<std::mutex> hold(m_);
        auto it = std::find_if(forks_.rbegin(), forks_.rend(), [&](const Fork& f) { return f.thread == me; });
        if (it == forks_.rend()) return;  // the handlers were registered during that fork
        if (it->owns && --depth_ == 0) {
            owner_ = Id();
            open_ = false;
        }
        forks_.erase(std::next(it).base());
        changed_.notify_all();
    }

    // In the child: the forking thread is the only one. A thread of the parent may have held
    // the mutex at the fork, so it is made anew with its condition; the lock is held by the
    // forking thread as far as its own holds go, else by nobody.
    void renew_in_child() {
        new (&m_) std::mutex;
        new (&changed_) std::condition_variable;
        const Id me = std::this_thread::get_id();
        const Fork* fork = fork_of(me);
        if (owner_ == me && fork && fork->owns) --depth_;
        if (owner_ != me || depth_ <= 0) {
            owner_ = Id();
            depth_ = 0;
            open_ = false;
        }
        forks_.clear();
        forks_waiting_ = 0;
    }

  private:
    using Id = std::thread::id;

    // A fork in progress: made by `thread`, which has the lock for it (`owns`) or went through
    // an open level, and holds it `guests` times meanwhile without owning it.
    struct Fork {
        Id thread;
        bool owns;
        int guests = 0;
    };

    Fork* fork_of(Id thread) {
        auto it = std::find_if(forks_.rbegin(), forks_.rend(), [&](const Fork& f) { return f.thread == thread; });
        return it == forks_.rend() ? nullptr : &*it;
    }

    bool forks_through() const {
        return std::any_of(forks_.begin(), forks_.end(), [](const Fork& f) { return !f.owns; });
    }

    // The holder closes its open level: the forks waiting go through first, and those that
    // went through end, so that none copies the monitors while they change.
    void wait_for_forks_through() {
        gil::Release nogil;
        std::unique_lock<std::mutex> hold(m_);
        changed_.wait(hold, [&] { return forks_waiting_ == 0 && !forks_through(); });
        open_ = false;
    }

    // A first hold: waits, without the GIL, until the lock is free and no fork waits for it.
    // On the main thread the wait goes in turns of kSignalPoll, the signal handlers running
    // between them: the holder may be in the user's code (a logging handler), and Ctrl-C
    // ends the wait.
    void take_first() {
        const Id me = std::this_thread::get_id();
        const bool signals = _PyOS_IsMainThread() != 0;
        auto free = [&] { return owner_ == Id() && forks_waiting_ == 0; };
        for (;;) {
            {
                gil::Release nogil;
                std::unique_lock<std::mutex> hold(m_);
                if (signals ? changed_.wait_for(hold, interrupt::kSignalPoll, free)
                            : (changed_.wait(hold, free), true)) {
                    owner_ = me;
                    depth_ = 1;
                    open_ = false;
                    return;
                }
            }
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    Id owner_;
    int depth_ = 0;
    bool open_ = false;      // the holder's current level is open to forks
    int forks_waiting_ = 0;  // forks waiting for the lock
    std::vector<Fork> forks_;
};

namespace {

// Only the forking thread lives on in the child: a lock that another thread of the parent
// held at the fork would stay held for good. The locks of the monitors the child inherits
// running (its exit stops them, a replacing overflow() unwraps them) are taken by their hook
// and warm-up threads outside the lifecycle lock, so they are made anew.
void renew_inherited_locks() {
    ModuleState& s = state();
    py::list monitors;
    if (s.running_monitors) monitors = py::list(py::reinterpret_borrow<py::dict>(s.running_monitors).attr("values")());
    errors::best_effort([&] {
        monitors.append(ns::get("_active_monitor"));
        py::object cls = ns::get("_OverflowMonitor");
        for (py::handle m : monitors) {
            if (!py::isinstance(m, cls)) continue;
            m.attr("_lock") = new_lock();
            m.attr("_portvel_lock") = new_lock();
        }
    });
}

// ------------------------------------------------------------------------ the fork handlers

void before_fork() { state().lifecycle_lock->take_for_fork(); }

void after_fork_in_parent() { state().lifecycle_lock->fork_done_in_parent(); }

void after_fork_in_child() {
    state().lifecycle_lock->renew_in_child();
    renew_inherited_locks();
}

template <void (*Body)()>
PyObject* fork_handler(PyObject*, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "a fork handler takes no arguments");
        return nullptr;
    }
    return native_call([] { Body(); });
}

py::object handler(vectorcallfunc body, const char* name) {
    py::dict annotations;
    annotations["return"] = py::none();
    return make_native_function(body, py::none(), py::none(), name, name, annotations, false);
}

// Once per process: a module body run again after a failed one adds no second set.
void register_fork_handlers(ModuleState& s) {
    using namespace pybind11::literals;
    if (s.fork_handlers_registered) return;
    ns::import("os").attr("register_at_fork")(
        "before"_a = handler(&fork_handler<before_fork>, "_before_fork"),
        "after_in_parent"_a = handler(&fork_handler<after_fork_in_parent>, "_after_fork"),
        "after_in_child"_a = handler(&fork_handler<after_fork_in_child>, "_after_fork_in_child"));
    s.fork_handlers_registered = true;
}

LifecycleLock& lifecycle_lock() {
    ModuleState& s = state();
    if (!s.lifecycle_lock) s.lifecycle_lock = std::make_shared<LifecycleLock>();
    register_fork_handlers(s);
    return *s.lifecycle_lock;
}

}  // namespace

LifecycleHold::LifecycleHold() : reopen_(lifecycle_lock().acquire()) {}

LifecycleHold::~LifecycleHold() { lifecycle_lock().release(reopen_); }

bool LifecycleHold::held() { return lifecycle_lock().held_here(); }

ForksMayPass::ForksMayPass() : opened_(lifecycle_lock().open()) {}

ForksMayPass::~ForksMayPass() {
    if (opened_) lifecycle_lock().close();
}

}  // namespace brivel::overflow
