// What a fork of the process waits for, takes and renews, in which order, and why: every
// lock or table of the modules that a fork must not cut in half is a part registered here
// (through common/fork.hpp from the Python-facing code, directly from the native core), once
// per process. The glue (common/fork.cpp) runs the parts; this file is their list.
//
// A fork copies the memory of the process but only the thread that forks. So in the child
// every lock that another thread held stays held for good, and every table that another
// thread was changing stays half changed. Each part makes sure of one of them, in two phases:
//
// - The Python phase (os.register_at_fork, on the forking thread, GIL held): a part may wait
//   there, with the GIL released, for work of other threads that must not be cut in half,
//   bounded, on native condition variables. The wait runs no signal handler. The handlers
//   of the signals that arrived during a wait run once the parts have let go again, with
//   nothing held for the fork, so that a module call they make returns; then the parts wait
//   again. Their error is raised by os.fork() in the parent. A Ctrl-C is not run there but
//   given to the parent and the child alike (Rank::interrupt). A fork made without the
//   interpreter (a library's fork(), posix_spawn) skips this phase.
// - Inside fork() itself (pthread_atfork), whatever made it: a part takes the native locks
//   whose tables must be whole in the child, for the instant of the fork; nothing can run
//   between those and the fork, and the child's part runs before any code of the child.
//
// After the fork, the parts run in the reverse order: the parent lets go of what it took,
// the child makes every lock and condition variable anew (whatever the parent's wait did)
// and drops what threads it does not have were doing.
//
// The parts, in the order a fork visits them before it:
#pragma once

#include <mutex>
#include <vector>

namespace brivel::at_fork {

enum class Rank : int {
    // Python phase. overflow's lifecycle lock, under which monitors are started, replaced and
    // stopped: the fork takes it, so that a child never inherits a half-made monitor. It is
    // the outermost: its holder may go on to TLS work, which waits for a fork in progress.
    lifecycle = 10,
    // Python phase. The TLS layer's work in OpenSSL's own code, which takes OpenSSL's locks
    // (process-wide ones, and those of a store's certificates, whose caches the first
    // handshakes fill): a trust store's load, a context's making, each step of a handshake
    // computing. The fork waits until no other thread is inside, at most 5 s (a load reads
    // local files; a step computes), and work about to start waits for the fork. Never for
    // a thread that waits for a peer's bytes: a handshake waits for its socket outside the
    // library, between steps. The child makes the layer's locks anew (inside fork()) and a
    // context of its own; after a wait that ran out, the context whose store was being
    // loaded is marked (its connections raise RuntimeError).
    tls = 20,
    // Child only. workspace's table of the WorkspaceClient pools' creation locks that threads
    // wait for or hold: in the child those threads are gone, and a lock one of them held is
    // replaced when next used.
    pool_creations = 30,
    // Inside fork(). content_lock's gates and upload journals' file locks: the gates' mutexes
    // are taken for the instant of the fork (a table being changed is never copied half
    // done), the child keeps only the forking thread's entries and closes every journal
    // descriptor (a copy would keep its flock for the child's whole life).
    content_lock = 40,
    // Inside fork(), last. A Ctrl-C that arrived while the fork waited: taken here, at the
    // last moment, and raised by os.fork() in the parent and in the child alike (the
    // interpreter would clear it in the child, which would then run the caller's child code
    // unseen while the parent lost its pid): as if the terminal's Ctrl-C had reached both.
    interrupt = 100,
};

// A part's functions run inside fork(): no Python, no allocation, no lock that a thread of
// another part could hold while waiting for this one. Each is optional.
struct Native {
    const void* owner;  // what it guards: one part per owner in the process
    Rank rank;
    const char* name;
    void (*prepare)() noexcept = nullptr;  // before the fork, in rank order
    void (*parent)() noexcept = nullptr;   // after it in the parent (also when it failed), reverse order
    void (*child)() noexcept = nullptr;    // after it in the child, reverse order
};

// The parts of one process, installed with pthread_atfork once.
class Registry {
  public:
    // Adds `part` unless a part of the same owner is there; installs the handlers at the first.
    void add(const Native& part);

    void prepare() noexcept;
    void parent() noexcept;
    void child() noexcept;

  private:
    std::mutex m_;  // held from prepare() to parent() or child(): no part is added meanwhile
    std::vector<Native> parts_;
    bool installed_ = false;
};

// Makes `process_wide` the registry that this module's parts register with (the glue does so
// as each module is initialised, with the one registry of the process). Until then, and in a
// program without Python (the core's tests), a module has a registry of its own.
void adopt(Registry* process_wide) noexcept;

// The registry of this module's parts.
Registry& registry();

// registry().add(part).
void add(const Native& part);

}  // namespace brivel::at_fork
