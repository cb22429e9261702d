// Exclusive use of one named file (an upload journal): by one thread of the process at a
// time (Gates), and by one process of the machine where the file system keeps flock locks
// (FileLock). Both waits poll a cancel::Token, so a stop requested from any thread, or the
// token's watch, ends them within one poll.
//
// A fork carries no file lock into the child, the forking thread's own included: a copy of a
// locked descriptor would keep the lock for the child's whole life, and the child is not the
// process that took it. Of the gates, the child keeps the forking thread's entries only (no
// other thread is left to end theirs). Both classes are made fork-safe by one fork part
// (core/at_fork.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/cancel.hpp"

namespace brivel::content_lock {

// The forks this process descends through since the library was loaded: a value read before
// a fork differs in the child. What was held then is no longer held there.
std::uint64_t generation() noexcept;

// Names held by threads of this process.
class Gates {
  public:
    enum class Entry {
        first,    // the calling thread now holds the name
        beside,   // it holds the name now, and another one already: it must not wait for more
        nested,   // it held the name already: a call that ends up in itself never waits for itself
        busy,     // it holds another name and this one is taken: it never waits while holding
        stopped,  // the stop came first; nothing is held
    };

    Gates();
    ~Gates();
    Gates(const Gates&) = delete;
    Gates& operator=(const Gates&) = delete;

    // Waits until the calling thread holds `name`, asking `stop` every `poll`. A thread that
    // holds another name, or works for a call that does, only takes one that is free at
    // once: two threads each waiting for the other's name would wait for ever. `call`, when
    // given, is the entry's own relay token, started under the token of the work the thread
    // does (a pool's, for a task); what is started under `call` works for this entry.
    Entry enter(const std::string& name, const cancel::Token& stop, std::chrono::milliseconds poll,
                const cancel::Token* call = nullptr);
    // Ends one entry of the calling thread; the outermost one frees the name.
    void leave(const std::string& name) noexcept;

  private:
    struct Holder {
        std::thread::id thread;
        int depth;
        const cancel::Token* call;
    };
    std::mutex m_;
    std::condition_variable freed_;
    std::map<std::string, Holder> held_;

    friend struct ForkSafety;
};

// An exclusive flock on the regular file at a path, created when missing. The lock belongs
// to the file that is at the path: when the file is removed or replaced while the lock is
// awaited, the wait starts over on the file that is there now.
class FileLock {
  public:
    using LockCall = int (*)(int fd, int operation);
    // `lock`: the flock call (a test gives one that fails).
    explicit FileLock(LockCall lock = nullptr);
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // 0 once held; cancel::kCancelled when the stop came first; EWOULDBLOCK, without `wait`,
    // when another holder has it; otherwise the errno that leaves no lock to take here (no
    // such directory, a read-only or lockless file system, something other than a regular
    // file at the path). A lock already held stays held until the new one is (a holder that
    // removed its file takes the next one before any waiter can), or stays when it is still
    // the file at the path. Where the file system refuses the lock, an empty file at the
    // path is removed: it names nothing, and no one can hold it there.
    int acquire(const std::string& path, const cancel::Token& stop, std::chrono::milliseconds poll,
                bool wait = true);
    // Gives the lock up. A file still at the path and empty goes with it: it holds nothing
    // that a later holder could use, and was most likely made only to be locked. In a child
    // forked since the lock was taken there is nothing to give up: the fork closed the
    // child's copy of the descriptor, and the file is the parent's.
    void release() noexcept;
    // False in a child forked since the lock was taken.
    bool held() const noexcept;

  private:
    LockCall lock_;
    int fd_ = -1;
    std::string path_;
    std::uint64_t generation_ = 0;  // generation() when the lock was taken

    // Forgets a lock taken before a fork, whose descriptor the fork closed (its number may
    // name another file by now).
    void forget_if_forked() noexcept;
};

}  // namespace brivel::content_lock
