#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bounded.hpp"
#include "check.hpp"
#include "temp_file.hpp"
#include "core/filereader.hpp"

using namespace brivel;
using check::TempFile;

TEST(read_regular_reads_a_whole_file) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200001}}) {
        std::string body(n, '\0');
        for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 7 % 253);
        TempFile f(body);
        std::string out = "stale";
        CHECK_EQ(files::read_regular(f.path.c_str(), out), 0);
        CHECK(out == body);
    }
}

TEST(read_regular_refuses_what_is_not_a_regular_file) {
    // A pipe with no writer: reading it would block, so it is refused at once.
    std::string fifo = "/tmp/brivel-read-fifo-" + std::to_string(::getpid());
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string out = "stale";
    CHECK_EQ(files::read_regular(fifo.c_str(), out), EINVAL);
    CHECK(out.empty());
    ::unlink(fifo.c_str());
    CHECK_EQ(files::read_regular("/tmp", out), EINVAL);
    CHECK_EQ(files::read_regular(fifo.c_str(), out), ENOENT);
}

namespace {

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    CHECK_EQ(::lstat(path.c_str(), &st), 0);
    return st;
}

}  // namespace

TEST(read_at_once_reads_a_file_of_the_stated_size) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{12289}, std::size_t{262144}}) {
        std::string body(n, '\0');
        for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 7 % 253);
        TempFile f(body);
        std::string out(n, 'x');
        CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), lstat_of(f.path)), 0);
        CHECK(out == body);
    }
}

TEST(read_at_once_leaves_a_file_other_than_the_one_seen) {
    TempFile f(std::string(100, 'a'));
    std::string out(101, 'x');
    struct stat seen = lstat_of(f.path);
    seen.st_size = 99;  // grown since
    CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), seen), files::kNotAtOnce);
    seen.st_size = 101;  // shrunk since
    CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), seen), files::kNotAtOnce);
    seen = lstat_of(f.path);
    seen.st_ino += 1;  // replaced since
    CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), seen), files::kNotAtOnce);
    // A symbolic link is never followed: it may lead to another file system.
    std::string link = f.path + ".link";
    CHECK_EQ(::symlink(f.path.c_str(), link.c_str()), 0);
    CHECK_EQ(files::read_at_once(link.c_str(), out.data(), lstat_of(f.path)), files::kNotAtOnce);
    ::unlink(link.c_str());
    // Gone since the stat: left to the streamed reader, which reports it.
    std::string gone = f.path + ".gone";
    CHECK_EQ(files::read_at_once(gone.c_str(), out.data(), lstat_of(f.path)), files::kNotAtOnce);
}

TEST(read_at_once_never_opens_what_is_not_a_regular_file) {
    // A pipe's writer waiting in its open would be released by any open for reading.
    std::string fifo = "/tmp/brivel-at-once-fifo-" + std::to_string(::getpid());
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string out(1, 'x');
    CHECK_EQ(files::read_at_once(fifo.c_str(), out.data(), lstat_of(fifo)), files::kNotAtOnce);
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    CHECK(writer < 0 && errno == ENXIO);  // no reader was ever there
    ::unlink(fifo.c_str());
    CHECK_EQ(files::read_at_once("/tmp", out.data(), lstat_of("/tmp")), files::kNotAtOnce);
}

TEST(read_small_reads_a_small_regular_file) {
    std::string body(5000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 11 % 251);
    TempFile f(body);
    struct stat st {};
    std::string out = "stale";
    CHECK_EQ(files::read_small(f.path.c_str(), 5000, st, out), 0);
    CHECK(out == body);
    CHECK_EQ(st.st_size, 5000);
    // Larger than the bound: only the stat.
    CHECK_EQ(files::read_small(f.path.c_str(), 4999, st, out), files::kNotAtOnce);
    CHECK(out.empty());
    CHECK_EQ(st.st_size, 5000);
    // Through a symbolic link, followed.
    std::string link = f.path + ".link";
    CHECK_EQ(::symlink(f.path.c_str(), link.c_str()), 0);
    CHECK_EQ(files::read_small(link.c_str(), 1 << 20, st, out), 0);
    CHECK(out == body);
    ::unlink(link.c_str());
    std::string gone = f.path + ".gone";
    CHECK_EQ(files::read_small(gone.c_str(), 1 << 20, st, out), ENOENT);
}

TEST(read_small_never_opens_what_is_not_a_regular_file) {
    std::string fifo = "/tmp/brivel-small-fifo-" + std::to_string(::getpid());
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct stat st {};
    std::string out;
    CHECK_EQ(files::read_small(fifo.c_str(), 1 << 20, st, out), files::kNotAtOnce);
    CHECK(S_ISFIFO(st.st_mode));
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    CHECK(writer < 0 && errno == ENXIO);
    ::unlink(fifo.c_str());
    CHECK_EQ(files::read_small("/tmp", 1 << 20, st, out), files::kNotAtOnce);
    CHECK(S_ISDIR(st.st_mode));
}

TEST(read_at_once_leaves_a_file_that_is_not_in_memory) {
    // The no-wait read starts reading the pages it lacks, and where the disk answers before
    // the kernel looks again (a small file on a fast virtual disk, now and then) the read is
    // made within the call, without a wait. A file larger than the first read-ahead can never
    // come in that fast.
    const std::size_t n = std::size_t{32} << 20;
    TempFile f(std::string(n, 'c'));
    int fd = ::open(f.path.c_str(), O_RDONLY);
    CHECK(fd >= 0);
    CHECK_EQ(::fdatasync(fd), 0);
    CHECK_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // Where the pages stay (a file system in memory), there is nothing to wait for.
    void* map = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(map != MAP_FAILED);
    std::vector<unsigned char> resident(n / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    CHECK_EQ(::mincore(map, n, resident.data()), 0);
    const bool cached = std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
    ::munmap(map, n);
    ::close(fd);
    std::string out(n, 'x');
    if (!cached) {
        CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), lstat_of(f.path)), files::kNotAtOnce);
        return;
    }
    // A no-wait read may be refused for a page that is in memory but briefly locked (another
    // task reading it, reclaim looking at it): the cached file is read at once within a few tries.
    int got = files::kNotAtOnce;
    for (int tries = 0; tries < 20 && got == files::kNotAtOnce; ++tries)
        got = files::read_at_once(f.path.c_str(), out.data(), lstat_of(f.path));
    CHECK_EQ(got, 0);
    CHECK(out == std::string(n, 'c'));
}

namespace {

// The whole content of an open reader.
std::string read_all(files::FileReader& r) {
    std::string out;
    char buf[4096];
    long long n;
    while ((n = r.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    CHECK_EQ(n, 0);
    return out;
}

}  // namespace

TEST(open_regular_reads_a_regular_file_and_follows_links) {
    TempFile f(std::string(3000, 'r'));
    std::string link = f.path + ".link";
    CHECK_EQ(::symlink(f.path.c_str(), link.c_str()), 0);
    for (const std::string& path : {f.path, link}) {
        files::FileReader r;
        CHECK_EQ(r.open_regular(path.c_str()), 0);
        CHECK_EQ(r.size_at_open(), 3000);
        CHECK(read_all(r) == std::string(3000, 'r'));
    }
    ::unlink(link.c_str());
}

TEST(open_regular_refuses_pipes_devices_and_directories_at_once) {
    // Each would block an open or a read for ever (a pipe without a writer, a link to one,
    // /dev/zero), or is no file: refused before any open of it, within the bound.
    const std::string base = "/tmp/brivel-regular-" + std::to_string(::getpid());
    const std::string fifo = base + ".fifo", to_fifo = base + ".to-fifo", to_zero = base + ".to-zero";
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CHECK_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
    CHECK_EQ(::symlink("/dev/zero", to_zero.c_str()), 0);
    const struct {
        std::string path;
        int err;
    } cases[] = {{fifo, EINVAL}, {to_fifo, EINVAL}, {"/dev/zero", EINVAL}, {to_zero, EINVAL},
                 {"/tmp", EISDIR}, {base + ".missing", ENOENT}};
    for (const auto& c : cases) {
        files::FileReader r;
        int err = -1;
        check::bounded(c.path.c_str(), std::chrono::milliseconds(2000), [&] { err = r.open_regular(c.path.c_str()); });
        CHECK_EQ(err, c.err);
        CHECK(!r.is_open());
    }
    // No reader ever had the pipe open: a writer that does not wait finds none.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    CHECK(writer < 0 && errno == ENXIO);
    for (const std::string& p : {fifo, to_fifo, to_zero}) ::unlink(p.c_str());
}

namespace {

// Every descriptor below a lowered limit taken but one, for the life of the object.
struct OneDescriptorLeft {
    rlimit before{};
    std::vector<int> held;
    OneDescriptorLeft() {
        CHECK_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit low = before;
        low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
        CHECK_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        CHECK_EQ(errno, EMFILE);
        CHECK(!held.empty());
        ::close(held.back());
        held.pop_back();
    }
    ~OneDescriptorLeft() {
        for (int fd : held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before);
    }
};

}  // namespace

TEST(open_regular_waits_for_a_lease_as_open_does) {
    // A write lease makes every other open of the file wait until its holder gives it up:
    // the open of a regular file only must wait too, not fail with EWOULDBLOCK; also at the
    // descriptor limit, where it opens the file by name.
    TempFile f(std::string(100, 'l'));
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);  // the lease-break notice, taken by sigtimedwait below
    sigset_t before;
    CHECK_EQ(::pthread_sigmask(SIG_BLOCK, &io, &before), 0);
    for (const bool one_left : {false, true}) {
        const int held = ::open(f.path.c_str(), O_RDONLY);
        CHECK(held >= 0);
        if (::fcntl(held, F_SETLEASE, F_WRLCK) != 0) {
            std::printf("skipped: no write lease here (errno %d)\n", errno);
            ::close(held);
            break;
        }
        std::atomic<bool> given_up{false};
        std::thread holder([&] {
            timespec limit{10, 0};
            const bool broken = ::sigtimedwait(&io, nullptr, &limit) == SIGIO;
            given_up = true;
            ::fcntl(held, F_SETLEASE, F_UNLCK);
            CHECK(broken);
        });
        files::FileReader r;
        int err = -1;
        {
            std::optional<OneDescriptorLeft> limit;
            if (one_left) limit.emplace();
            check::bounded("an open under a lease", std::chrono::milliseconds(20000),
                           [&] { err = r.open_regular(f.path.c_str()); });
        }
        CHECK_EQ(err, 0);
        CHECK(given_up.load());
        CHECK(read_all(r) == std::string(100, 'l'));
        holder.join();
        ::close(held);
    }
    // A notice left pending would reach the next test that unblocks it.
    timespec none{0, 0};
    while (::sigtimedwait(&io, nullptr, &none) == SIGIO) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(open_regular_and_read_small_need_one_free_descriptor) {
    // The reopen through /proc needs a second descriptor beside the handle: at the limit
    // the file is opened by name instead, in the one descriptor left.
    TempFile f(std::string(4000, 'd'));
    const std::string fifo = "/tmp/brivel-one-left-" + std::to_string(::getpid());
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        OneDescriptorLeft limit;
        files::FileReader r;
        CHECK_EQ(r.open_regular(f.path.c_str()), 0);
        CHECK_EQ(r.size_at_open(), 4000);
        CHECK(read_all(r) == std::string(4000, 'd'));
        struct stat st {};
        std::string out;
        CHECK_EQ(files::read_small(f.path.c_str(), 1 << 20, st, out), 0);
        CHECK(out == std::string(4000, 'd'));
        int err = -1;
        check::bounded("a pipe at the limit", std::chrono::milliseconds(2000), [&] { err = r.open_regular(fifo.c_str()); });
        CHECK_EQ(err, EINVAL);
        CHECK_EQ(r.open_regular("/tmp"), EISDIR);
        // Nothing left open: the one descriptor is free again.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        CHECK(fd >= 0);
        ::close(fd);
    }
    ::unlink(fifo.c_str());
}

TEST(open_regular_by_name_never_keeps_or_waits_for_a_pipe_swapped_in) {
    // At the limit every open goes by name, after the kind was taken from the handle: a
    // path switched between a regular file and a pipe meanwhile gives the file or EINVAL,
    // never an open that waits for the pipe's writer, never the pipe.
    TempFile f(std::string(10, 'k'));
    const std::string base = "/tmp/brivel-swap-" + std::to_string(::getpid());
    const std::string fifo = base + ".fifo", path = base + ".path", next = base + ".next";
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CHECK_EQ(::symlink(f.path.c_str(), path.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (unsigned i = 0; !done; ++i) {
            ::unlink(next.c_str());
            if (::symlink(i % 2 ? f.path.c_str() : fifo.c_str(), next.c_str()) == 0) ::rename(next.c_str(), path.c_str());
        }
    });
    int opened = 0, refused = 0, other = 0;
    {
        OneDescriptorLeft limit;
        check::bounded("opens of a path swapped with a pipe", std::chrono::milliseconds(10000), [&] {
            // On a loaded machine the swapper may not run for a while: the opens go on until
            // both kinds were met (or 8 s have passed), at least 3,000 of them.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            for (int i = 0; i < 3000 || ((opened == 0 || refused == 0) && std::chrono::steady_clock::now() < until);
                 ++i) {
                files::FileReader r;
                const int err = r.open_regular(path.c_str());
                if (err == 0 && r.size_at_open() == 10 && read_all(r) == std::string(10, 'k'))
                    ++opened;
                else if (err == EINVAL && !r.is_open())
                    ++refused;
                else
                    ++other;
            }
        });
    }
    done = true;
    swapper.join();
    CHECK_EQ(other, 0);
    CHECK(opened > 0 && refused > 0);
    for (const std::string& p : {fifo, path, next}) ::unlink(p.c_str());
}

TEST(open_regular_and_read_small_open_by_name_where_proc_is_no_use) {
    // A container may mount over /proc, leaving /proc/self no directory or missing: every
    // reopen through it fails, and the file is opened by name. Shown in a child with a
    // mount namespace of its own; skipped where none can be made.
    TempFile f(std::string(3000, 'p'));
    const std::string fifo = "/tmp/brivel-no-proc-" + std::to_string(::getpid());
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int failed_before = check::failures();  // the child inherits the count
    const pid_t pid = ::fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) std::_Exit(77);
        // Private first, so that nothing mounted here reaches the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            std::_Exit(77);
        for (const bool self_is_a_file : {true, false}) {
            if (self_is_a_file) ::close(::open("/proc/self", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            else ::unlink("/proc/self");
            const int fd = ::open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC);
            CHECK(fd < 0 && errno == (self_is_a_file ? ENOTDIR : ENOENT));
            files::FileReader r;
            CHECK_EQ(r.open_regular(f.path.c_str()), 0);
            CHECK(read_all(r) == std::string(3000, 'p'));
            struct stat st {};
            std::string out;
            CHECK_EQ(files::read_small(f.path.c_str(), 1 << 20, st, out), 0);
            CHECK(out == std::string(3000, 'p'));
            CHECK_EQ(r.open_regular(fifo.c_str()), EINVAL);
            CHECK_EQ(r.open_regular("/tmp"), EISDIR);
        }
        std::_Exit(check::failures() == failed_before ? 0 : 1);
    }
    int status = 0;
    check::bounded("the child without /proc", std::chrono::milliseconds(10000),
                   [&] { CHECK_EQ(::waitpid(pid, &status, 0), pid); });
    CHECK(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        std::printf("skipped: no mount namespace here\n");
    else
        CHECK_EQ(WEXITSTATUS(status), 0);
    ::unlink(fifo.c_str());
}

TEST(open_listed_refuses_what_is_not_a_regular_file_at_once) {
    check::TempDir dir;
    const std::string pipe = dir.at("pipe");
    CHECK_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    dir.file("f", "hello");
    files::FileReader reader;
    check::bounded("open_listed of a pipe", std::chrono::seconds(10), [&] {
        CHECK_EQ(reader.open_listed(pipe.c_str()), files::kNotRegular);
        CHECK_EQ(files::probe_regular(pipe.c_str()), files::kNotRegular);
    });
    CHECK(!reader.is_open());
    CHECK_EQ(reader.open_listed("/dev/null"), files::kNotRegular);
    CHECK_EQ(reader.open_listed(dir.path.c_str()), EISDIR);
    CHECK_EQ(reader.open_listed(dir.at("missing").c_str()), ENOENT);
    CHECK_EQ(files::probe_regular(dir.at("missing").c_str()), ENOENT);
    // A regular file is read in full, as the plain open reads it.
    CHECK_EQ(files::probe_regular(dir.at("f").c_str()), 0);
    CHECK_EQ(reader.open_listed(dir.at("f").c_str()), 0);
    CHECK_EQ(reader.size_at_open(), 5);
    char buf[16];
    CHECK_EQ(reader.read(buf, sizeof buf), 5);
    CHECK(std::string(buf, 5) == "hello");
    CHECK_EQ(reader.read(buf, sizeof buf), 0);
}

TEST(an_open_held_to_the_file_found_refuses_a_link_and_any_other_file) {
    // A file found by a walk that follows no link, then a symbolic link swapped in for it (to
    // a file outside, and to the very file found), then another file: each open held to the
    // file found answers kReplaced at once and reads nothing; a pipe is still told as one.
    check::TempDir dir;
    dir.file("f", "inside");
    dir.file("outside", "secret bytes");
    const std::string f = dir.at("f"), moved = dir.at("f.walked"), outside = dir.at("outside");
    const struct stat walked = lstat_of(f);
    const files::Found found = files::found_of(walked, false);
    const files::Found through = files::found_of(walked, true);
    files::FileReader reader;
    char buf[32];
    CHECK_EQ(reader.open_listed(f.c_str(), nullptr, &found), 0);
    CHECK_EQ(reader.read(buf, sizeof buf), 6);
    CHECK_EQ(files::probe_regular(f.c_str(), &found), 0);
    CHECK_EQ(reader.open_regular(f.c_str(), nullptr, &found), 0);
    struct stat st {};
    CHECK_EQ(reader.status(st), 0);
    CHECK(st.st_ino == walked.st_ino && st.st_dev == walked.st_dev);
    reader.close();

    CHECK_EQ(::rename(f.c_str(), moved.c_str()), 0);
    auto refused = [&](const files::Found& held, const char* what) {
        check::bounded(what, std::chrono::seconds(10), [&] {
            CHECK_EQ(reader.open_listed(f.c_str(), nullptr, &held), files::kReplaced);
            CHECK(!reader.is_open());
            CHECK_EQ(reader.open_regular(f.c_str(), nullptr, &held), files::kReplaced);
            CHECK(!reader.is_open());
            CHECK_EQ(files::probe_regular(f.c_str(), &held), files::kReplaced);
        });
    };
    CHECK_EQ(::symlink(outside.c_str(), f.c_str()), 0);
    refused(found, "a link to a file outside");
    refused(through, "a link to another file, links followed");
    std::string small;
    CHECK_EQ(files::read_small(f.c_str(), 1 << 20, st, small, true), files::kReplaced);
    CHECK(small.empty());
    CHECK_EQ(files::read_small(f.c_str(), 1 << 20, st, small), 0);  // the caller's own path: followed
    CHECK(small == "secret bytes");

    CHECK_EQ(::unlink(f.c_str()), 0);
    CHECK_EQ(::symlink(moved.c_str(), f.c_str()), 0);
    refused(found, "a link to the file found, where the walk follows none");
    CHECK_EQ(reader.open_listed(f.c_str(), nullptr, &through), 0);  // a walk that follows links
    CHECK_EQ(reader.read(buf, sizeof buf), 6);
    reader.close();

    CHECK_EQ(::unlink(f.c_str()), 0);
    dir.file("f", "inside");  // the same bytes, another inode
    refused(found, "another file");
    files::Found elsewhere = files::found_of(lstat_of(f), false);
    CHECK_EQ(reader.open_listed(f.c_str(), nullptr, &elsewhere), 0);
    reader.close();
    elsewhere.dev += 1;  // the same inode number on another device
    refused(elsewhere, "a file of another device");

    CHECK_EQ(::unlink(f.c_str()), 0);
    CHECK_EQ(::mkfifo(f.c_str(), 0600), 0);
    check::bounded("a pipe in place of the file found", std::chrono::seconds(10), [&] {
        CHECK_EQ(reader.open_listed(f.c_str(), nullptr, &found), files::kNotRegular);
        CHECK_EQ(files::probe_regular(f.c_str(), &found), files::kNotRegular);
    });
    CHECK_EQ(::unlink(f.c_str()), 0);
    CHECK_EQ(reader.open_listed(f.c_str(), nullptr, &found), ENOENT);
}
