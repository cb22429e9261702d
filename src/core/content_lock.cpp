#include "core/content_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "core/at_fork.hpp"

namespace brivel::content_lock {

// The fork part (core/at_fork.hpp), with what it must find: every Gates and every descriptor a
// FileLock has open. It runs inside fork() itself rather than in an at-fork hook of the
// interpreter: nothing can run between the locks it takes and the fork, and its child part
// runs before any code of the child, with no GIL needed, whatever made the fork (os.fork,
// multiprocessing, a library). The part's functions take no argument, hence one table for
// the module, made once and never destroyed (a fork during the interpreter's exit still finds
// it).
struct ForkSafety {
    std::mutex m;  // before any Gates' own
    std::set<Gates*> gates;
    std::vector<int> files;
    std::uint64_t forks = 0;
    // Counted up in each child only; written while the child has one thread.
    std::atomic<std::uint64_t> generation{0};

    static ForkSafety& get() {
        static ForkSafety* const self = [] {
            auto* made = new ForkSafety;
            at_fork::add(at_fork::Native{made, at_fork::Rank::content_lock, "content_lock", &prepare, &parent, &child});
            return made;
        }();
        return *self;
    }

    // Nothing changes while the process forks: no thread is halfway through a change that
    // the child would find half done.
    static void prepare() noexcept {
        ForkSafety& s = get();
        s.m.lock();
        ++s.forks;
        for (Gates* g : s.gates) g->m_.lock();
    }
    static void parent() noexcept {
        ForkSafety& s = get();
        for (Gates* g : s.gates) g->m_.unlock();
        s.m.unlock();
    }
    // Only the forking thread lives on in the child: what other threads held in the gates is
    // dropped. Every descriptor is closed, the forking thread's too (an flock lives as long
    // as any copy of its descriptor): a child that goes on with the call does so without the
    // lock, and its FileLock knows by the generation that the descriptor is gone. An exec
    // without this handler (vfork, posix_spawn) closes them all the same: they are opened
    // with O_CLOEXEC.
    static void child() noexcept {
        ForkSafety& s = get();
        s.generation.fetch_add(1, std::memory_order_relaxed);
        const std::thread::id self = std::this_thread::get_id();
        for (Gates* g : s.gates) {
            for (auto it = g->held_.begin(); it != g->held_.end();)
                it = it->second.thread == self ? std::next(it) : g->held_.erase(it);
            // Threads that are gone may have been waiting on it: a new one, the old never
            // destroyed (destroying a condition variable waits for its waiters).
            ::new (static_cast<void*>(&g->freed_)) std::condition_variable();
            g->m_.unlock();
        }
        for (const int fd : s.files) ::close(fd);
        s.files.clear();
        s.m.unlock();
    }
};

std::uint64_t generation() noexcept { return ForkSafety::get().generation.load(std::memory_order_relaxed); }

Gates::Gates() {
    ForkSafety& s = ForkSafety::get();
    std::lock_guard<std::mutex> hold(s.m);
    s.gates.insert(this);
}

Gates::~Gates() {
    ForkSafety& s = ForkSafety::get();
    std::lock_guard<std::mutex> hold(s.m);
    s.gates.erase(this);
}

Gates::Entry Gates::enter(const std::string& name, const cancel::Token& stop, std::chrono::milliseconds poll,
                          const cancel::Token* call) {
    const std::thread::id self = std::this_thread::get_id();
    auto works_for = [&](const Holder& h) {
        return h.thread == self || (call && h.call && call->under(h.call));
    };
    // Under m_: takes the name when it is free or already this thread's.
    auto take = [&]() -> std::optional<Entry> {
        auto it = held_.find(name);
        if (it != held_.end() && it->second.thread == self) {
            ++it->second.depth;
            return Entry::nested;
        }
        const bool holding = std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return works_for(h.second); });
        if (it == held_.end()) {
            held_.emplace(name, Holder{self, 1, call});
            return holding ? Entry::beside : Entry::first;
        }
        if (holding) return Entry::busy;
        return std::nullopt;
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_);
            if (auto entry = take()) return *entry;
            freed_.wait_for(hold, poll);
            if (auto entry = take()) return *entry;
        }
        // Outside the lock: the token's watch may take the GIL, which a holder that leaves
        // may have while it waits for this lock.
        if (stop.stopped(true)) return Entry::stopped;
    }
}

void Gates::leave(const std::string& name) noexcept {
    {
        std::lock_guard<std::mutex> hold(m_);
        auto it = held_.find(name);
        if (it == held_.end() || it->second.thread != std::this_thread::get_id()) return;
        if (--it->second.depth > 0) return;
        held_.erase(it);
    }
    freed_.notify_all();
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// `fd` is the file at `path`.
bool still_at(const std::string& path, int fd) {
    struct stat held {}, now {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && same_file(held, now);
}

// The file at `path`, made when missing, with its descriptor known to the fork handler;
// -errno on failure.
int open_listed(const std::string& path) {
    ForkSafety& s = ForkSafety::get();
    for (;;) {
        std::uint64_t forks;
        {
            std::lock_guard<std::mutex> hold(s.m);
            forks = s.forks;
        }
        // O_NONBLOCK: a FIFO at the path must not hold the open; it is refused later.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        {
            std::lock_guard<std::mutex> hold(s.m);
            if (s.forks == forks) {
                s.files.push_back(fd);
                return fd;
            }
        }
        // A fork came before the descriptor was listed, and the child may have a copy of it
        // that it does not know to close: this one is never locked.
        ::close(fd);
    }
}

// Closed under the registry's lock: a fork never finds listed a number already closed,
// which another thread's open may have reused.
void close_listed(int fd) noexcept {
    ForkSafety& s = ForkSafety::get();
    std::lock_guard<std::mutex> hold(s.m);
    auto it = std::find(s.files.begin(), s.files.end(), fd);
    if (it != s.files.end()) s.files.erase(it);
    ::close(fd);
}

// Removes the file at `path` when it is still `fd`'s and empty.
void remove_if_empty(const std::string& path, int fd) noexcept {
    struct stat held {};
    if (::fstat(fd, &held) == 0 && held.st_size == 0 && still_at(path, fd)) ::unlink(path.c_str());
}

}  // namespace

FileLock::FileLock(LockCall lock) : lock_(lock ? lock : &::flock) {}

void FileLock::forget_if_forked() noexcept {
    if (fd_ >= 0 && generation_ != generation()) {
        fd_ = -1;
        path_.clear();
    }
}

bool FileLock::held() const noexcept { return fd_ >= 0 && generation_ == generation(); }

int FileLock::acquire(const std::string& path, const cancel::Token& stop, std::chrono::milliseconds poll, bool wait) {
    forget_if_forked();
    if (fd_ >= 0 && path == path_ && still_at(path, fd_)) return 0;
    for (;;) {
        const int fd = open_listed(path);
        if (fd < 0) return -fd;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            const int err = S_ISREG(opened.st_mode) ? errno : EINVAL;
            close_listed(fd);
            return err;
        }
        int err;
        for (;;) {
            err = lock_(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
            if (err == 0) break;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK) {
                // No lock here for anyone on this file system: an empty file was made only
                // to be locked (by this call, or by one killed before it wrote).
                remove_if_empty(path, fd);
                break;
            }
            if (!wait) break;
            std::this_thread::sleep_for(poll);
            if (stop.stopped()) {
                err = cancel::kCancelled;
                break;
            }
            // The holder's file was removed or replaced (its upload ended): the wait starts
            // over on the path, whoever may still keep the old file's lock.
            if (!still_at(path, fd)) {
                err = 0;
                break;
            }
        }
        if (err == 0 && still_at(path, fd)) {
            release();
            fd_ = fd;
            path_ = path;
            generation_ = generation();
            return 0;
        }
        close_listed(fd);
        if (err != 0) return err;
        if (stop.stopped()) return cancel::kCancelled;
    }
}

void FileLock::release() noexcept {
    forget_if_forked();
    if (fd_ < 0) return;
    remove_if_empty(path_, fd_);
    close_listed(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace brivel::content_lock
