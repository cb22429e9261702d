// The lifecycle lock: monitors start, stop and replace each other one at a time, and a fork
// waits for the change in progress, so that a child never inherits a half-made monitor, nor
// the lock of an import, of NVML or of the client module that a start or a stop was holding.
//
// A native lock, taken again by the thread that holds it (a logging handler or a profile
// function that calls overflow()); its waits release the GIL. Where the monitors are whole
// and the holder only goes on with what a child cannot see half-done, and what may take long
// (starting a thread waits for it to get the GIL; closing a cloud client waits for its
// worker), the holder opens the lock to forks (ForksMayPass): the calls of other threads
// still wait, a fork goes through, and the holder goes on with the monitors once the forks
// that came through are done. Logging is no such step: a handler that writes to a stream
// holds the stream's own lock meanwhile, which a child would find held for good.
//
// A fork's wait runs no signal handler, and the forking thread never waits for its own fork:
// once its fork has the lock (or went through), a call it makes meanwhile (a handler run by a
// later at-fork hook) takes the lock at once. A first hold waits while a fork waits, so that
// calls following each other do not starve forks. The child has the forking thread only: it
// makes the lock anew, held by nobody, or by that thread as far as its own holds go.
#pragma once

namespace brivel::overflow {

// Holds the lifecycle lock for one scope. The first hold of the process also registers the
// lock's fork handlers. On the main thread, a wait gives the signal handlers a turn, and the
// error of one (KeyboardInterrupt) is raised instead of taking the lock.
class LifecycleHold {
  public:
    LifecycleHold();
    ~LifecycleHold();
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;

    // Whether the calling thread holds the lock (an outer scope, after an inner one ended),
    // or makes a fork that has it.
    static bool held();

  private:
    bool reopen_;  // the level this hold closed was open to forks
};

// Opens the holder's level of the lock to forks for one scope: the monitors are whole. Its
// end waits, without the GIL, for the forks that came through. Nothing when the calling
// thread does not hold the lock.
class ForksMayPass {
  public:
    // What the holder does meanwhile: work of its own, or starting threads. A fork goes
    // through both, but for thread starts under AddressSanitizer: its allocator (GCC's
    // runtime) takes none of its locks around fork(), and a new thread allocates before it
    // asks for the GIL, so a child forked then may wait for good at its own first
    // allocation. There a fork waits for the threads to begin.
    enum Across { work, thread_starts };

    explicit ForksMayPass(Across across = work);
    ~ForksMayPass();
    ForksMayPass(const ForksMayPass&) = delete;
    ForksMayPass& operator=(const ForksMayPass&) = delete;

  private:
    bool opened_;
};

}  // namespace brivel::overflow
