// Monitors change one at a time: overflow(), start() and stop() run under one process-wide
// lock, and a fork waits for the change in progress, so that a child never inherits a
// half-made monitor or a lock that a thread of its parent held.
#pragma once

#include "common/lock.hpp"

namespace brivel::overflow {

// Holds the lifecycle lock for one scope; the thread that holds it may take it again (a
// logging handler or a profile function that calls overflow()). A first hold waits while a
// fork waits for the lock, so that forks are not starved by calls that follow each other.
// The first hold of the process also registers the fork handlers.
class LifecycleHold {
  public:
    LifecycleHold();
    ~LifecycleHold();
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;

    // Whether the calling thread holds the lock (an outer scope, after an inner one ended).
    static bool held();

  private:
    LockHold hold_;
};

}  // namespace brivel::overflow
