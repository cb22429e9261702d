// A child process holding write leases on files: every other open of one of them waits
// until the child gives its leases up (or the kernel's lease-break time has passed). It
// tells when each lease is broken, that is when an open has started to wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace brivel::check {

class LeaseHolder {
  public:
    explicit LeaseHolder(const std::vector<std::string>& paths) {
        int told[2], tell[2];
        if (::pipe(told) != 0 || ::pipe(tell) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(told[0]);
            ::close(tell[1]);
            hold(paths, told[1], tell[0]);
        }
        ::close(told[1]);
        ::close(tell[0]);
        from_ = told[0];
        to_ = tell[1];
        char c = 0;
        ok_ = pid_ > 0 && ::read(from_, &c, 1) == 1 && c == 'L';
    }
    ~LeaseHolder() {
        release();
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    // False when the system refused a lease (the test cannot run here).
    bool ok() const { return ok_; }
    // Waits until `n` breaks in all were told, up to `limit`.
    bool broken(int n, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (breaks_ < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            char c = 0;
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 || ::read(from_, &c, 1) != 1)
                return false;
            breaks_ += c == 'B';
        }
        return true;
    }
    // The child gives its leases up.
    void release() {
        if (to_ < 0) return;
        (void)!::write(to_, "r", 1);
        ::close(to_);
        to_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
    bool ok_ = false;
    int breaks_ = 0;

    [[noreturn]] static void hold(const std::vector<std::string>& paths, int told, int tell) {
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);  // the lease-break signal, taken with sigtimedwait
        sigprocmask(SIG_BLOCK, &io, nullptr);
        // No allocation in the child of a process that may have threads.
        int fds[16];
        std::size_t n = 0;
        for (const std::string& path : paths) {
            const int fd = n < 16 ? ::open(path.c_str(), O_RDONLY) : -1;
            if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
                (void)!::write(told, "R", 1);
                ::_exit(1);
            }
            fds[n++] = fd;
        }
        (void)!::write(told, "L", 1);
        const timespec slice{0, 10 * 1000 * 1000};
        bool told_of[16] = {};
        for (int round = 0; round < 6000; ++round) {  // a minute at most
            // Breaks that come together may arrive as one signal: each lease is asked.
            ::sigtimedwait(&io, nullptr, &slice);
            for (std::size_t i = 0; i < n; ++i)
                if (!told_of[i] && ::fcntl(fds[i], F_GETLEASE) != F_WRLCK) {
                    told_of[i] = true;
                    (void)!::write(told, "B", 1);
                }
            pollfd p{tell, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) break;
        }
        for (std::size_t i = 0; i < n; ++i) ::fcntl(fds[i], F_SETLEASE, F_UNLCK);
        ::_exit(0);
    }
};

}  // namespace brivel::check
