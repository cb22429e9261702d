#include "overflow/monitor/lifecycle_lock.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "common/errors.hpp"
#include "common/fork.hpp"
#include "common/gil.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "overflow/monitor/support.hpp"
#include "overflow/state.hpp"

namespace brivel::overflow {

// The lock itself. Its own mutex is held only for a few steps, never while waiting for the
// GIL; the waits release the GIL first. Threads are told apart by their pthread id, which
// the forking thread keeps in its child.
class LifecycleLock {
  public:
    // Takes the lock for the calling thread (GIL held). True when it closed its own level,
    // which was open to forks: release() opens it again.
    bool acquire() {
        const pthread_t me = ::pthread_self();
        bool nested = false;
        {
            std::lock_guard<std::mutex> hold(m_);
            if (owns(me)) {
                ++depth_;
                if (!open_) return false;
                nested = true;
            } else if (Fork* fork = fork_of(me); fork && fork->kind != Fork::without) {
                // The thread makes a fork that has the lock, or went through another holder's
                // open level: it waits for nothing, least of all for its own fork.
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
        const pthread_t me = ::pthread_self();
        std::lock_guard<std::mutex> hold(m_);
        if (owns(me)) {
            if (--depth_ == 0) {
                owned_ = false;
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
        const pthread_t me = ::pthread_self();
        std::lock_guard<std::mutex> hold(m_);
        const Fork* fork = fork_of(me);
        return owns(me) || (fork && fork->kind != Fork::without);
    }

    // Opens the holder's level to forks; false when the calling thread does not hold the
    // lock, or its level is open already.
    bool open() {
        std::lock_guard<std::mutex> hold(m_);
        if (!owns(::pthread_self()) || open_) return false;
        open_ = true;
        changed_.notify_all();
        return true;
    }

    // Closes the level opened by open().
    void close() { wait_for_forks_through(); }

    // ------------------------------------------------------------------------ the fork side

    // Before a fork (GIL held): waits, without the GIL and without running signal handlers,
    // until the lock is free or its holder's level is open, at most until `until`; then the
    // fork goes on without it. A thread that holds it, or makes a fork already, goes on at
    // once.
    void take_for_fork(fork::Clock::time_point until) noexcept {
        const pthread_t me = ::pthread_self();
        {
            std::lock_guard<std::mutex> hold(m_);
            if (owns(me)) {
                if (add_fork(me, Fork::owns)) ++depth_;
                return;
            }
            if (const Fork* fork = fork_of(me); fork && fork->kind != Fork::without) {
                add_fork(me, Fork::through);  // a fork made by a signal handler during this one
                return;
            }
            if (!owned_ || open_) {  // with the GIL kept: taking it back may take long
                record_fork(me);
                return;
            }
            ++forks_waiting_;
        }
        gil::Release nogil;
        std::unique_lock<std::mutex> hold(m_);
        changed_.wait_until(hold, until, [&] { return !owned_ || open_; });
        --forks_waiting_;
        record_fork(me);
        changed_.notify_all();
    }

    // After the fork in the parent (also when the fork failed).
    void fork_done_in_parent() noexcept {
        const pthread_t me = ::pthread_self();
        std::lock_guard<std::mutex> hold(m_);
        Fork* fork = fork_of(me);
        if (!fork) return;  // the part was added during that fork
        if (fork->kind == Fork::owns && --depth_ == 0) {
            owned_ = false;
            open_ = false;
        }
        std::copy(fork + 1, forks_ + forks_count_, fork);  // in order: a thread's latest is found first
        --forks_count_;
        changed_.notify_all();
    }

    // In the child, inside fork(): the forking thread is the only one. A thread of the parent
    // may have held the mutex or waited on the condition, so both are made anew (the old
    // ones never destroyed); the lock is held by the forking thread as far as its own holds
    // go, else by nobody. No allocation.
    void renew_in_child() noexcept {
        ::new (static_cast<void*>(&m_)) std::mutex();
        ::new (static_cast<void*>(&changed_)) std::condition_variable();
        const pthread_t me = ::pthread_self();
        const Fork* fork = fork_of(me);
        if (owns(me) && fork && fork->kind == Fork::owns) --depth_;
        if (!owns(me) || depth_ <= 0) {
            owned_ = false;
            depth_ = 0;
            open_ = false;
        }
        forks_count_ = 0;
        forks_waiting_ = 0;
    }

  private:
    // A fork in progress, from the first step of its wait to its end in the parent: made by
    // `thread`, which has the lock for it (owns), went through an open level (through), or
    // went on without it once its wait ran out (without); and the holds its thread took
    // meanwhile without owning the lock.
    struct Fork {
        enum Kind { owns, through, without };
        pthread_t thread;
        Kind kind;
        int guests;
    };
    // Forks at the same time: one a thread, but for forks made by the signal handlers that
    // run during one. No heap: the parent's writes after fork() are copied page by page.
    static constexpr int kMostForks = 16;

    bool owns(pthread_t thread) const { return owned_ && pthread_equal(owner_, thread); }

    Fork* fork_of(pthread_t thread) {
        for (int i = forks_count_; i-- > 0;)
            if (pthread_equal(forks_[i].thread, thread)) return &forks_[i];
        return nullptr;
    }

    // False when the table is full: that fork goes without the lock.
    bool add_fork(pthread_t thread, Fork::Kind kind) {
        if (forks_count_ == kMostForks) return false;
        forks_[forks_count_++] = Fork{thread, kind, 0};
        return true;
    }

    // The fork of `thread` has the lock, goes through the open level, or goes without it.
    void record_fork(pthread_t thread) {
        if (!owned_ && add_fork(thread, Fork::owns)) {
            owned_ = true;
            owner_ = thread;
            depth_ = 1;
        } else {
            add_fork(thread, open_ ? Fork::through : Fork::without);
        }
    }

    bool forks_through() const {
        return std::any_of(forks_, forks_ + forks_count_, [](const Fork& f) { return f.kind == Fork::through; });
    }

    // The holder closes its open level: the forks waiting go through first, and those that
    // went through end, so that none copies the monitors while they change.
    void wait_for_forks_through() {
        auto none = [&] { return forks_waiting_ == 0 && !forks_through(); };
        {
            std::lock_guard<std::mutex> hold(m_);
            if (none()) {  // with the GIL kept: taking it back may take long
                open_ = false;
                return;
            }
        }
        gil::Release nogil;
        std::unique_lock<std::mutex> hold(m_);
        changed_.wait(hold, none);
        open_ = false;
    }

    // A first hold: waits, without the GIL, until the lock is free and no fork waits for it,
    // and takes it once it has the GIL back, if it is still free then. So a thread that holds
    // the GIL knows that no first hold begins meanwhile: a fork that lets go of the lock to
    // run the signal handlers, and takes it again, finds it free. On the main thread the wait
    // goes in turns of kSignalPoll, the signal handlers running between them: the holder may
    // be in the user's code (a logging handler), and Ctrl-C ends the wait.
    void take_first() {
        const pthread_t me = ::pthread_self();
        const bool signals = _PyOS_IsMainThread() != 0;
        auto free = [&] { return !owned_ && forks_waiting_ == 0; };
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m_);
                if (free()) {
                    owned_ = true;
                    owner_ = me;
                    depth_ = 1;
                    open_ = false;
                    return;
                }
            }
            {
                gil::Release nogil;
                std::unique_lock<std::mutex> hold(m_);
                if (signals)
                    changed_.wait_for(hold, interrupt::kSignalPoll, free);
                else
                    changed_.wait(hold, free);
            }
            if (signals && PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
    }

    std::mutex m_;
    std::condition_variable changed_;
    bool owned_ = false;
    pthread_t owner_{};
    int depth_ = 0;
    bool open_ = false;      // the holder's current level is open to forks
    int forks_waiting_ = 0;  // forks waiting for the lock
    Fork forks_[kMostForks];
    int forks_count_ = 0;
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

// ------------------------------------------------------------------------ the fork part

void before_fork() noexcept { state().lifecycle_lock->take_for_fork(fork::deadline()); }

void after_fork_in_parent() noexcept { state().lifecycle_lock->fork_done_in_parent(); }

void renew_in_child() noexcept { state().lifecycle_lock->renew_in_child(); }

void after_fork_in_child() noexcept {
    try {
        renew_inherited_locks();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("renewing the locks of the inherited overflow monitors");
    } catch (...) {
    }
}

// The lock, made at its first use in the process; its fork part is added then (a fork that
// another thread makes meanwhile goes without it).
LifecycleLock& lifecycle_lock() {
    ModuleState& s = state();
    if (!s.lifecycle_lock) [[unlikely]]
        s.lifecycle_lock = std::make_shared<LifecycleLock>();
    if (!s.lifecycle_part_added) [[unlikely]] {
        fork::add(fork::Part{s.lifecycle_lock.get(), fork::Rank::lifecycle, "lifecycle", &before_fork,
                             &after_fork_in_parent, &after_fork_in_child, nullptr, nullptr, &renew_in_child});
        s.lifecycle_part_added = true;
    }
    return *s.lifecycle_lock;
}

}  // namespace

LifecycleHold::LifecycleHold() : reopen_(lifecycle_lock().acquire()) {}

LifecycleHold::~LifecycleHold() { lifecycle_lock().release(reopen_); }

bool LifecycleHold::held() { return lifecycle_lock().held_here(); }

// Whether a fork goes through thread starts (ForksMayPass::Across): not under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForksPassThreadStarts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kForksPassThreadStarts = false;
#else
constexpr bool kForksPassThreadStarts = true;
#endif
#else
constexpr bool kForksPassThreadStarts = true;
#endif

ForksMayPass::ForksMayPass(Across across)
    : opened_((across == work || kForksPassThreadStarts) && lifecycle_lock().open()) {}

ForksMayPass::~ForksMayPass() {
    if (opened_) lifecycle_lock().close();
}

}  // namespace brivel::overflow
