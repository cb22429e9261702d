#include "core/content_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace brivel::content_lock {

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

}  // namespace

int FileLock::acquire(const std::string& path, const cancel::Token& stop, std::chrono::milliseconds poll, bool wait) {
    release();
    for (;;) {
        // O_NONBLOCK: a FIFO at the path must not hold the open; it is refused below.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            const int err = S_ISREG(held.st_mode) ? errno : EINVAL;
            ::close(fd);
            return err;
        }
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK || !wait) {
                ::close(fd);
                return err;
            }
            std::this_thread::sleep_for(poll);
            if (stop.stopped()) {
                ::close(fd);
                return cancel::kCancelled;
            }
        }
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && same_file(held, now)) {
            fd_ = fd;
            path_ = path;
            return 0;
        }
        // The holder before us removed the file (its upload ended): the next one is locked.
        ::close(fd);
        if (stop.stopped()) return cancel::kCancelled;
    }
}

void FileLock::release() noexcept {
    if (fd_ < 0) return;
    struct stat held {}, now {};
    if (::fstat(fd_, &held) == 0 && held.st_size == 0 && ::stat(path_.c_str(), &now) == 0 && same_file(held, now))
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace brivel::content_lock
