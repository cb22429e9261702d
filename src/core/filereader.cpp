#include "core/filereader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace brivel::files {

int read_regular(const char* path, std::string& out) {
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (!err) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (!err) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            err = errno;
    }
    ::close(fd);
    if (err) out.clear();
    return err;
}

namespace {

// Reads `size` bytes of the open file `fd` into `buf`, when they are all it holds: 0, or
// kNotAtOnce. `flags` go to every read.
int read_to_end(int fd, char* buf, std::size_t size, int flags = 0) {
    std::size_t got = 0;
    for (;;) {
        // Past the expected end, one byte more must meet the end of the file.
        char extra;
        iovec part = got < size ? iovec{buf + got, size - got} : iovec{&extra, 1};
        const ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(got), flags);
        if (n > 0) {
            if (got == size) return kNotAtOnce;
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return got == size ? 0 : kNotAtOnce;
        } else if (errno != EINTR) {
            return kNotAtOnce;
        }
    }
}

// The same, when the open file `fd` is the regular file `seen` was taken of.
int read_exactly(int fd, char* buf, const struct stat& seen, int flags) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
        st.st_size != seen.st_size)
        return kNotAtOnce;
    return read_to_end(fd, buf, static_cast<std::size_t>(seen.st_size), flags);
}

// The name under which /proc reopens the file that the descriptor `fd` names, with no second
// lookup of its path.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An open that a signal broke off (one waiting for a pipe's writer or for a lease) is made
// again, as read() is, unless `stop` was requested meanwhile. The descriptor, or -1 with
// `err` set (cancel::kCancelled for a stop).
int open_past_signals(const char* path, int flags, const cancel::Token* stop, int& err) {
    for (;;) {
        const int fd = ::open(path, flags);
        if (fd >= 0) return fd;
        err = errno;
        if (err != EINTR) return -1;
        if (stop && stop->stopped(true)) {
            err = cancel::kCancelled;
            return -1;
        }
    }
}

// 0 for a regular file; what an open of regular files only answers for any other kind.
int regular_or_errno(const struct stat& st) { return S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL; }

// Opens for reading, with `flags`, the file that the O_PATH handle `at` names, and closes
// `at`. Through /proc, so that the file opened is the one `at` named; where that fails for
// any reason (no /proc, one mounted over, a policy that refuses it, the descriptor limit
// reached: the reopen needs a second descriptor), by `path` again, with O_NONBLOCK added so
// that a pipe swapped in meanwhile never makes the open wait, and `by_name` set: the caller
// then checks what it got. An open through /proc that a lease fails (EWOULDBLOCK, with
// O_NONBLOCK) or a stop ends is not made again. The descriptor, or -1 with `err` set.
// `name_flags` are added to the open by name only (O_NOFOLLOW: the /proc name is a link).
int reopen(int at, const char* path, int flags, int name_flags, const cancel::Token* stop, int& err, bool& by_name) {
    int fd = open_past_signals(fd_path(at).c_str(), flags, stop, err);
    // Closed before any other open: where one descriptor is left, the open by name needs it.
    ::close(at);
    by_name = fd < 0 && err != cancel::kCancelled && !(err == EWOULDBLOCK && (flags & O_NONBLOCK));
    if (by_name) fd = open_past_signals(path, flags | name_flags | O_NONBLOCK, stop, err);
    return fd;
}

// The open of open_listed and probe_regular: O_NONBLOCK, so that a pipe's open never waits
// for a writer (and a lease fails it with EWOULDBLOCK rather than making it wait), and
// O_NOCTTY. The descriptor, or -1 with `err` set.
int open_nonblocking(const char* path, const cancel::Token* stop, int& err, int flags = 0) {
    return open_past_signals(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, stop, err);
}

// 0 for a regular file; EISDIR for a directory; kNotRegular for any other kind.
int listed_kind(const struct stat& st) { return S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : kNotRegular; }

// What an open held to `found` adds to its flags: a symbolic link is followed only where the
// file may be reached through one.
int nofollow(const Found* found) { return found && !found->through_links ? O_NOFOLLOW : 0; }

// The errno of a failed open held to `found`: with O_NOFOLLOW, ELOOP tells a link there.
int open_error(int err, const Found* found) { return err == ELOOP && nofollow(found) ? kReplaced : err; }

// kReplaced for a file of status `st` that is not the one found: a link itself (an O_PATH
// handle opened without following it) or another file; else `kind`, its kind's answer.
int as_found(const struct stat& st, const Found* found, int kind) {
    if (!found) return kind;
    if (S_ISLNK(st.st_mode)) return kReplaced;
    if (kind) return kind;
    return st.st_dev != found->dev || st.st_ino != found->ino ? kReplaced : 0;
}

}  // namespace

Found found_of(const struct stat& st, bool through_links) { return {st.st_dev, st.st_ino, through_links}; }

int probe_regular(const char* path, const Found* found) {
    int err = 0;
    int fd = open_nonblocking(path, nullptr, err, nofollow(found));
    if (fd < 0 && err == EWOULDBLOCK) {
        // A lease only delays the open: the file is readable, and is not waited for here;
        // what it is, a handle that opens nothing tells.
        if (!found) return 0;
        fd = ::open(path, O_PATH | O_CLOEXEC | nofollow(found));
        if (fd < 0) return open_error(errno, found);
    }
    if (fd < 0) return open_error(err, found);
    struct stat st {};
    err = ::fstat(fd, &st) != 0 ? errno : as_found(st, found, listed_kind(st));
    ::close(fd);
    return err;
}

int read_at_once(const char* path, void* buf, const struct stat& seen) {
    if (!S_ISREG(seen.st_mode)) return kNotAtOnce;
    // O_NONBLOCK: a lease the open would wait for fails it at once (EWOULDBLOCK), as
    // RWF_NOWAIT fails a read that would wait for the disk. Either leaves the file to the
    // streamed reader, which waits without keeping anyone else waiting.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return kNotAtOnce;
    const int err = read_exactly(fd, static_cast<char*>(buf), seen, RWF_NOWAIT);
    ::close(fd);
    return err;
}

int read_small(const char* path, std::size_t limit, struct stat& st, std::string& out, bool no_links) {
    out.clear();
    // A handle that names the file without opening it (no pipe's writer released, no lease
    // broken), for the stat; then the file it names is opened, with no second lookup. Where
    // a lookup or a stat is a round trip, that saves one of each.
    const int at = ::open(path, O_PATH | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0));
    if (at < 0) return errno;
    int err = ::fstat(at, &st) != 0 ? errno : 0;
    if (!err && no_links && S_ISLNK(st.st_mode)) err = kReplaced;
    if (!err && (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)) err = kNotAtOnce;
    if (err) {
        ::close(at);
        return err;
    }
    // Here too a lease fails the open rather than making it wait: the streamed reader's open
    // waits for it, as it waits for every other open.
    bool by_name = false;
    const int fd = reopen(at, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, no_links ? O_NOFOLLOW : 0, nullptr, err, by_name);
    if (fd < 0) return kNotAtOnce;
    out.resize(static_cast<std::size_t>(st.st_size));
    // By name, the file opened must still be the one stat'ed.
    err = by_name ? read_exactly(fd, out.data(), st, 0) : read_to_end(fd, out.data(), out.size());
    ::close(fd);
    if (err) out.clear();
    return err;
}

int FileReader::open(const char* path, const cancel::Token* stop) {
    close();
    stop_ = stop;
    int err = 0;
    const int fd = open_past_signals(path, O_RDONLY | O_CLOEXEC, stop, err);
    if (fd < 0) return err;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    adopt(fd, st);
    return 0;
}

int FileReader::open_regular(const char* path, const cancel::Token* stop, const Found* found) {
    close();
    stop_ = stop;
    // A handle that names the file without opening it tells its kind (and which file it is)
    // before anything acts on it; the file it names is then opened, whatever the path names
    // by then.
    const int at = ::open(path, O_PATH | O_CLOEXEC | nofollow(found));
    if (at < 0) return open_error(errno, found);
    struct stat st {};
    int err = ::fstat(at, &st) != 0 ? errno : as_found(st, found, regular_or_errno(st));
    if (err) {
        ::close(at);
        return err;
    }
    bool by_name = false;
    int fd = reopen(at, path, O_RDONLY | O_CLOEXEC, nofollow(found), stop, err, by_name);
    if (by_name) {
        // Only a lease may make this open wait, as it makes every other open wait; only a
        // regular file is kept (the one found), and it is read in blocking mode.
        if (fd < 0 && err == EWOULDBLOCK)
            fd = open_past_signals(path, O_RDONLY | O_CLOEXEC | nofollow(found), stop, err);
        if (fd < 0) err = open_error(err, found);
        if (fd >= 0) {
            err = ::fstat(fd, &st) != 0 ? errno : as_found(st, found, regular_or_errno(st));
            const int flags = err ? 0 : ::fcntl(fd, F_GETFL);
            if (!err && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) err = errno;
            if (err) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) return err;
    adopt(fd, st);
    return 0;
}

int FileReader::open_listed(const char* path, const cancel::Token* stop, const Found* found) {
    close();
    stop_ = stop;
    int err = 0;
    const int fd = open_nonblocking(path, stop, err, nofollow(found));
    if (fd < 0 && err == EWOULDBLOCK) {
        // A lease: waited for as open_regular waits, through the handle of a file known to be
        // regular (and the one found), so that no pipe swapped in meanwhile is waited for either.
        err = open_regular(path, stop, found);
        return err == EINVAL ? kNotRegular : err;
    }
    if (fd < 0) return open_error(err, found);
    struct stat st {};
    err = ::fstat(fd, &st) != 0 ? errno : as_found(st, found, listed_kind(st));
    if (err) {
        ::close(fd);
        return err;
    }
    adopt(fd, st);
    // O_NONBLOCK means nothing to the reads of a regular file on most file systems; where one
    // answers a read with EAGAIN, read() clears it then, which costs no call here.
    nonblocking_ = true;
    return 0;
}

void FileReader::adopt(int fd, const struct stat& st) {
    // Small files are read in one or two calls; the read-ahead hint only pays for large ones.
    if (st.st_size > (off_t{1} << 20)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    size_at_open_ = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
    fd_ = fd;
}

long long FileReader::read(void* buf, std::size_t n) {
    if (fd_ < 0) return 0;
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got > 0) return got;
        if (got == 0) {
            close();
            return 0;
        }
        if (errno == EAGAIN && nonblocking_) {
            nonblocking_ = false;
            const int flags = ::fcntl(fd_, F_GETFL);
            if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return -static_cast<long long>(errno);
            continue;
        }
        if (errno != EINTR) return -static_cast<long long>(errno);
        if (stop_ && stop_->stopped(true)) return -static_cast<long long>(cancel::kCancelled);
    }
}

int FileReader::seek(std::uint64_t offset) {
    if (fd_ < 0) return EBADF;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EINVAL;
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

int FileReader::status(struct stat& st) const {
    if (fd_ < 0) return EBADF;
    return ::fstat(fd_, &st) == 0 ? 0 : errno;
}

void FileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_at_open_ = -1;
    nonblocking_ = false;
}

}  // namespace brivel::files
