// The one at-fork helper of the modules: every lock or table with fork handling registers a
// part here, once per process, and the helper installs the process's hooks once (the
// interpreter's os.register_at_fork for the waits off the GIL, pthread_atfork for what must be
// taken inside fork() itself). What each part is, what a fork waits for and why, and their
// order: core/at_fork.hpp (the native core registers there directly, with no Python).
//
// The hooks, for a fork made by the interpreter (os.fork(), multiprocessing, subprocess with a
// preexec_fn):
//   before:    each part's `before`, in rank order (the waits); a Ctrl-C that arrived
//              meanwhile is taken, not run (another hook would run its handler and drop the
//              KeyboardInterrupt). Then the parts let go (their `after_in_parent`, in
//              reverse order), the handlers of the other signals that arrived meanwhile run
//              with nothing held for the fork (their first error kept for os.fork() to raise
//              in the parent; left pending, the next hook's Python code would run them and
//              drop it), and each part's `before` runs again.
//   prepare:   (inside fork()) each part's `prepare`, in rank order; a Ctrl-C is taken again
//   parent:    (inside fork()) each part's `parent`, in reverse order
//   child:     (inside fork()) each part's `child`, in reverse order: native locks anew
//   after_in_parent / after_in_child: each part's, in reverse order; then a Ctrl-C taken
//              before is tripped again, in the parent and in the child alike, so that
//              os.fork() raises KeyboardInterrupt in both: the child never runs the caller's
//              child code unseen.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "common/py.hpp"
#include "core/at_fork.hpp"

namespace brivel::fork {

using at_fork::Rank;
using Clock = std::chrono::steady_clock;

// The longest a fork waits for the parts' work in progress.
inline constexpr std::chrono::seconds kLongestWait{5};

// The most parts of the Python phase a process has.
inline constexpr std::size_t kMostParts = 16;

// What a part does at a fork. Each function is optional and must not throw.
struct Part {
    const void* owner;  // what it guards (its state): one part per owner in the process
    Rank rank;
    const char* name;
    // Python phase, GIL held, on the forking thread. `before` may release the GIL to wait,
    // bounded, on native waits only; it must run no Python code (a signal handler would run
    // with it). `before` runs twice in each fork, with `after_in_parent` between (the
    // helper lets go to run signal handlers). The after functions run whenever `before` ran
    // (also when fork() failed). Another hook's Python code may still run a handler between
    // the parts' `before` and the fork, on the forking thread: what a part holds for the fork
    // lets that thread through, so that a module call made by a handler returns.
    void (*before)() noexcept = nullptr;
    void (*after_in_parent)() noexcept = nullptr;
    void (*after_in_child)() noexcept = nullptr;
    // Inside fork(), whatever made it: no Python, no allocation (core/at_fork.hpp).
    void (*prepare)() noexcept = nullptr;
    void (*parent)() noexcept = nullptr;
    void (*child)() noexcept = nullptr;
};

// Registers `part` for every later fork of the process, unless a part of the same owner is
// registered already (each module links its own copy of the common code: the first copy's
// functions are the part's). The first part installs the process's hooks. Safe to call early
// (at a module's import) or late (at the first use of what it guards), also while another
// thread forks (that fork goes without it). GIL held; RuntimeError past kMostParts.
void add(const Part& part);

// The deadline of the fork the calling thread is making: kLongestWait after its `before` hook
// began. A part's `before` waits at most until then, in both of its runs. GIL held.
Clock::time_point deadline() noexcept;

// Makes the process's native registry the one this module's core registers with, after
// importing the modules whose before-fork hooks must run after ours. Called by
// module_exec for each module, before its body.
void adopt_native_registry();

// Work that threads do in a library's own code, which takes that library's process-wide locks
// (OpenSSL's store loads and handshake steps): a fork waits, in its part's `before`, until no
// other thread is inside, at most until a deadline; work about to start waits while a fork
// waits (at most kLongestWait and a little more), so that forks are not starved. Native mutex
// and condition variable: every wait releases the GIL and runs no signal handler. Kept in the
// process's shared state; its layout is part of that state's key (common/process.hpp).
class Work {
  public:
    // The calling thread inside the work for one scope. GIL held at both ends.
    class Inside {
      public:
        explicit Inside(Work& work);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

      private:
        Work& work_;
    };

    // For a part's `before`: waits until no other thread is inside or `until` has passed,
    // with the GIL released; the fork counts as waiting until fork_done(). True when no
    // other thread is inside. GIL held.
    bool wait_for_others(Clock::time_point until) noexcept;
    // For a part's `after_in_parent`.
    void fork_done() noexcept;
    // For a part's `child` (inside fork()): a new mutex and condition variable; the other
    // threads' work is gone. True when another thread was inside at the fork (the wait ran
    // out): what it was doing may be left half done.
    bool renew_in_child() noexcept;

  private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::pair<pthread_t, int>> inside_;  // the threads inside, and how deep
    // The threads whose fork waits or runs (a fork's own writes to memory after fork() are
    // copy-on-write faults: none to the heap).
    static constexpr int kMostForks = 16;
    pthread_t forking_[kMostForks];
    int forks_ = 0;

    bool others_inside(pthread_t self) const noexcept;
    bool others_forking(pthread_t self) const noexcept;
};

}  // namespace brivel::fork
