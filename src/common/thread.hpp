// Helper threads of a call, as threading.Thread objects: threading.enumerate() shows them,
// and the threads they start (an executor's workers) are no daemons unless they are.
//
// Thread.start() waits for the new thread on a threading.Condition, whose acquisition is
// Python code: a KeyboardInterrupt raised on the main thread between the acquisition and the
// code that releases it leaves that lock held, the new thread blocked for ever in its
// bootstrap, and the interpreter's exit waiting for it. The main thread, the only one where
// signal handlers run, therefore never calls start(): a starter thread does (made by one C
// call, _thread.start_new_thread, with no Python step of the main thread in between), while
// the main thread waits for it without the GIL. The starter is no threading.Thread and ends
// once the start has returned; nothing else of it remains.
#pragma once

#include "common/py.hpp"

namespace brivel::thread {

// threading.Thread(target=target, name=name, daemon=daemon), started; the start's own error
// ("can't start new thread") is raised, and then no thread runs `target`.
py::object start(py::handle target, const char* name, bool daemon);

// Starts a threading.Thread the caller made, as start() above starts the one it makes.
void start(py::handle thread);

// thread.join(), for a thread whose target has returned or is about to: a Ctrl-C meanwhile
// does not cut the join short, and is raised once it is over (also when the join then fails).
// Any other error of the join is raised at once.
void join(py::handle thread);

}  // namespace brivel::thread
