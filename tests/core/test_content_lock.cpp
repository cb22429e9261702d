#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded.hpp"
#include "check.hpp"
#include "core/cancel.hpp"
#include "core/content_lock.hpp"

using namespace brivel;
using namespace std::chrono_literals;
using content_lock::FileLock;
using content_lock::Gates;

namespace {

// A fresh directory, removed with what is left in it.
struct TempDir {
    std::string path = "/tmp/brivel-lock-XXXXXX";
    TempDir() { CHECK(::mkdtemp(path.data()) != nullptr); }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
};

// A journal's path in a fresh directory, and a stop never requested.
struct Place {
    TempDir dir;
    const std::string path = dir.file("x.json");
    cancel::Token never;
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What counts as a hang: the waits here end within tens of milliseconds, and a broken one
// never; this leaves room for a sanitizer build on a loaded machine.
constexpr auto kHang = 10000ms;

// Runs `step` on another thread after `delay`, while `wait` runs here within kHang.
void meanwhile(std::chrono::milliseconds delay, const std::function<void()>& step, const std::function<void()>& wait) {
    check::bounded("a wait", kHang, [&] {
        std::thread later([&] {
            std::this_thread::sleep_for(delay);
            step();
        });
        wait();
        later.join();
    });
}

}  // namespace

TEST(gate_lets_one_thread_in_and_the_next_when_it_leaves) {
    Gates gates;
    cancel::Token never;
    CHECK(gates.enter("a", never, 10ms) == Gates::Entry::first);
    CHECK(gates.enter("a", never, 10ms) == Gates::Entry::nested);  // the holder never waits for itself
    std::atomic<bool> in{false};
    std::thread other([&] {
        CHECK(gates.enter("b", never, 10ms) == Gates::Entry::first);  // another name is free
        gates.leave("b");
        CHECK(gates.enter("a", never, 10ms) == Gates::Entry::first);
        in = true;
        gates.leave("a");
    });
    std::this_thread::sleep_for(50ms);
    gates.leave("a");  // the nested entry: still held
    std::this_thread::sleep_for(50ms);
    CHECK(!in);
    gates.leave("a");
    other.join();
    CHECK(in);
    gates.leave("a");  // not this thread's any more: nothing happens
    CHECK(gates.enter("a", never, 10ms) == Gates::Entry::first);
    gates.leave("a");
}

TEST(gate_wait_ends_on_a_stop) {
    Gates gates;
    cancel::Token never, stop;
    CHECK(gates.enter("a", never, 10ms) == Gates::Entry::first);
    std::thread([&] {
        meanwhile(50ms, [&] { stop.request(); }, [&] { CHECK(gates.enter("a", stop, 10ms) == Gates::Entry::stopped); });
    }).join();
    gates.leave("a");
}

TEST(file_lock_excludes_a_second_holder_until_released) {
    TempDir dir;
    const std::string path = dir.file("x.json");
    cancel::Token never;
    FileLock first, second;
    CHECK_EQ(first.acquire(path, never, 5ms), 0);
    CHECK(first.held() && exists(path));  // made to be locked
    cancel::Token stop;
    // A lock of its own file description: refused to this process's second holder too.
    meanwhile(60ms, [&] { stop.request(); }, [&] { CHECK_EQ(second.acquire(path, stop, 5ms), cancel::kCancelled); });
    CHECK(!second.held());
    // Empty, the file goes with the first lock; the waiter locks the one now at the path.
    meanwhile(30ms, [&] { first.release(); }, [&] { CHECK_EQ(second.acquire(path, never, 5ms), 0); });
    CHECK(second.held() && exists(path));
    cancel::Token stopped;
    stopped.request();
    CHECK_EQ(first.acquire(path, stopped, 5ms), cancel::kCancelled);
}

TEST(file_lock_follows_a_file_replaced_while_waiting) {
    TempDir dir;
    const std::string path = dir.file("x.json");
    cancel::Token never;
    FileLock holder, waiter;
    CHECK_EQ(holder.acquire(path, never, 5ms), 0);
    FileLock newcomer;
    std::atomic<bool> got{false};
    meanwhile(
        30ms,
        [&] {
            // The holder's upload ends: its file goes, and a newcomer makes and locks the next.
            CHECK(::unlink(path.c_str()) == 0);
            CHECK_EQ(newcomer.acquire(path, never, 5ms), 0);
            holder.release();
            std::this_thread::sleep_for(30ms);
            CHECK(!got);  // it waits for the newcomer's file, not the removed one
            newcomer.release();
        },
        [&] {
            CHECK_EQ(waiter.acquire(path, never, 5ms), 0);
            got = true;
        });
    CHECK(waiter.held() && exists(path));
}

TEST(file_lock_keeps_a_file_with_content_and_refuses_what_is_no_regular_file) {
    TempDir dir;
    const std::string path = dir.file("x.json");
    cancel::Token never;
    {
        FileLock lock;
        CHECK_EQ(lock.acquire(path, never, 5ms), 0);
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("{}\n", f);
        std::fclose(f);
    }
    CHECK(exists(path));  // a journal stays for the next holder
    const std::string fifo = dir.file("fifo");
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    FileLock lock;
    CHECK_EQ(lock.acquire(fifo, never, 5ms), EINVAL);  // never waits for a writer
    CHECK(!lock.held());
    CHECK_EQ(lock.acquire(dir.file("missing/x.json"), never, 5ms), ENOENT);
}

TEST(gate_holder_never_waits_for_a_second_name) {
    Gates gates;
    cancel::Token never;
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto at = [&](int n) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return step >= n; });
    };
    auto next = [&] {
        std::lock_guard<std::mutex> hold(m);
        ++step;
        cv.notify_all();
    };
    std::thread other([&] {
        CHECK(gates.enter("b", never, 10ms) == Gates::Entry::first);
        next();  // 1
        at(2);
        gates.leave("b");
        next();  // 3
    });
    check::bounded("a holder's second entry", kHang, [&] {
        CHECK(gates.enter("a", never, 10ms) == Gates::Entry::first);
        at(1);
        CHECK(gates.enter("b", never, 10ms) == Gates::Entry::busy);  // taken: not waited for
        CHECK(gates.enter("c", never, 10ms) == Gates::Entry::beside);  // free: taken at once
        gates.leave("c");
        next();  // 2
        at(3);
        CHECK(gates.enter("b", never, 10ms) == Gates::Entry::beside);
        gates.leave("b");
        gates.leave("a");
        CHECK(gates.enter("b", never, 10ms) == Gates::Entry::first);  // holding nothing again
        gates.leave("b");
    });
    other.join();
}

TEST(gate_a_task_of_a_holders_call_never_waits_either) {
    Gates gates;
    cancel::Token never;
    auto outer = std::make_shared<cancel::Token>();
    auto call = std::make_shared<cancel::Token>(outer, true);  // the holder's call
    CHECK(gates.enter("a", never, 10ms, call.get()) == Gates::Entry::first);
    std::thread([&] {
        CHECK(gates.enter("b", never, 10ms) == Gates::Entry::first);
        std::thread([&] {
            check::bounded("a task's entry", kHang, [&] {
                // A task of a pool the holder made: its own call is started under the holder's.
                auto pool = std::make_shared<cancel::Token>(call);
                cancel::Token task_call(pool, true), unrelated(outer, true), stopped;
                stopped.request();
                CHECK(gates.enter("b", never, 10ms, &task_call) == Gates::Entry::busy);
                CHECK(gates.enter("c", never, 10ms, &task_call) == Gates::Entry::beside);
                gates.leave("c");
                CHECK(gates.enter("b", stopped, 10ms, &unrelated) == Gates::Entry::stopped);  // would wait
            });
        }).join();
        gates.leave("b");
    }).join();
    gates.leave("a");
}

TEST(gate_without_wait_takes_only_a_free_name) {
    Gates gates;
    cancel::Token never;
    CHECK(gates.enter("a", never, 10ms) == Gates::Entry::first);
    std::thread([&] {
        check::bounded("an entry told not to wait", kHang, [&] {
            CHECK(gates.enter("a", never, 10ms, nullptr, false) == Gates::Entry::busy);
            CHECK(gates.enter("b", never, 10ms, nullptr, false) == Gates::Entry::first);
            gates.leave("b");
        });
    }).join();
    CHECK(gates.enter("a", never, 10ms, nullptr, false) == Gates::Entry::nested);  // its own, as ever
    gates.leave("a");
    gates.leave("a");
    std::thread([&] {
        CHECK(gates.enter("a", never, 10ms, nullptr, false) == Gates::Entry::first);
        gates.leave("a");
    }).join();
}

TEST(file_lock_without_wait_takes_only_a_free_file) {
    Place at;
    FileLock holder, other;
    CHECK_EQ(holder.acquire(at.path, at.never, 5ms), 0);
    CHECK_EQ(other.acquire(at.path, at.never, 5ms, false), EWOULDBLOCK);
    CHECK(!other.held() && exists(at.path));  // the holder's file stays
    holder.release();
    CHECK_EQ(other.acquire(at.path, at.never, 5ms, false), 0);
}

namespace {

void write_file(const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    CHECK(f != nullptr);
    std::fputs(text, f);
    std::fclose(f);
}

// The exit code of the child `pid`, which `alarm` ends if it hangs.
int child_code(pid_t pid) {
    int status = 0;
    CHECK_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(a_fork_carries_no_file_lock_and_only_the_forking_threads_gate_entries_into_the_child) {
    TempDir dir;
    const std::string theirs = dir.file("theirs.json"), mine = dir.file("mine.json");
    cancel::Token never;
    Gates gates;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread other([&] {  // holds `theirs` across the fork, with a journal in it
        FileLock lock;
        CHECK(gates.enter(theirs, never, 5ms) == Gates::Entry::first);
        CHECK_EQ(lock.acquire(theirs, never, 5ms), 0);
        write_file(theirs, "{}\n");
        std::unique_lock<std::mutex> hold(m);
        held = true;
        cv.notify_all();
        cv.wait(hold, [&] { return done; });
        hold.unlock();
        lock.release();
        gates.leave(theirs);
    });
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return held; });
    }
    // The forking thread's own hold, with a journal in it too (an interrupted upload's).
    CHECK(gates.enter(mine, never, 5ms) == Gates::Entry::first);
    FileLock my_lock;
    CHECK_EQ(my_lock.acquire(mine, never, 5ms), 0);
    write_file(mine, "{}\n");
    const std::uint64_t generation = content_lock::generation();
    int let_go[2], ready[2];
    CHECK(::pipe(let_go) == 0 && ::pipe(ready) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        ::close(let_go[1]);
        ::close(ready[0]);
        int code = 0;
        if (content_lock::generation() == generation) code |= 1;
        if (gates.enter(theirs, never, 5ms) != Gates::Entry::beside) code |= 2;  // the other thread's is gone
        gates.leave(theirs);
        if (gates.enter(mine, never, 5ms) != Gates::Entry::nested) code |= 4;  // its own stays
        gates.leave(mine);
        if (my_lock.held()) code |= 8;  // but not its lock: the child goes on without it
        FileLock again;
        if (again.acquire(mine, never, 5ms, false) != EWOULDBLOCK) code |= 16;  // the parent still has it
        // Numbers the fork closed may be taken again: the lock that had one leaves them open.
        int reused[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
        my_lock.release();
        for (int fd : reused)
            if (::fcntl(fd, F_GETFD) < 0) code |= 32;
        if (!exists(mine)) code |= 64;
        ::close(ready[1]);
        char c;
        (void)!::read(let_go[0], &c, 1);  // lives on till let go
        ::_exit(code);
    }
    ::close(let_go[0]);
    ::close(ready[1]);
    char c;
    CHECK_EQ(::read(ready[0], &c, 1), 0);
    ::close(ready[0]);
    CHECK(content_lock::generation() == generation && my_lock.held());
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
        cv.notify_all();
    }
    other.join();
    // Both holds end while the child lives on: it keeps no copy of either lock.
    my_lock.release();
    gates.leave(mine);
    FileLock next, mine_next;
    CHECK_EQ(next.acquire(theirs, never, 5ms, false), 0);
    CHECK_EQ(mine_next.acquire(mine, never, 5ms, false), 0);
    ::close(let_go[1]);
    CHECK_EQ(child_code(pid), 0);
    CHECK(exists(mine));
}

TEST(a_fork_amid_gate_traffic_leaves_the_child_a_working_gate) {
    Gates gates;
    cancel::Token never;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)  // one holds the name while the other waits for it
        busy.emplace_back([&] {
            while (!stop) {
                CHECK(gates.enter("n", never, 1ms) == Gates::Entry::first);
                std::this_thread::yield();
                gates.leave("n");
            }
        });
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(2);
            const bool first = gates.enter("n", never, 1ms) == Gates::Entry::first;
            gates.leave("n");
            ::_exit(first ? 0 : 1);
        }
        CHECK_EQ(child_code(pid), 0);
    }
    stop = true;
    for (auto& t : busy) t.join();
}

TEST(file_lock_wait_starts_over_when_the_file_goes_though_a_copy_keeps_its_lock) {
    Place at;
    const int stale = ::open(at.path.c_str(), O_RDONLY | O_CREAT, 0600);  // a copy that another process kept
    CHECK(stale >= 0 && ::flock(stale, LOCK_EX) == 0);
    FileLock waiter;
    meanwhile(
        30ms, [&] { CHECK(::unlink(at.path.c_str()) == 0); },
        [&] { CHECK_EQ(waiter.acquire(at.path, at.never, 5ms), 0); });
    CHECK(waiter.held() && exists(at.path));
    ::close(stale);
}

TEST(file_lock_taken_again_keeps_the_held_file_or_moves_to_the_next) {
    Place at;
    FileLock lock;
    CHECK_EQ(lock.acquire(at.path, at.never, 5ms), 0);
    write_file(at.path, "{}\n");
    struct stat before {};
    CHECK(::stat(at.path.c_str(), &before) == 0);
    // Still the file at the path: kept, never waited for by its own holder.
    check::bounded("a second acquire", kHang, [&] { CHECK_EQ(lock.acquire(at.path, at.never, 5ms), 0); });
    CHECK(::unlink(at.path.c_str()) == 0);
    CHECK_EQ(lock.acquire(at.path, at.never, 5ms), 0);  // the journal was deleted: the next file
    struct stat after {};
    CHECK(::stat(at.path.c_str(), &after) == 0 && after.st_ino != before.st_ino);
    FileLock other;
    CHECK_EQ(other.acquire(at.path, at.never, 5ms, false), EWOULDBLOCK);
}

TEST(file_lock_refused_by_the_file_system_leaves_no_empty_file) {
    Place at;
    FileLock lock([](int, int) {
        errno = ENOLCK;  // NFS without a lock service
        return -1;
    });
    CHECK_EQ(lock.acquire(at.path, at.never, 5ms), ENOLCK);
    CHECK(!lock.held() && !exists(at.path));  // made for the lock, and not kept
    write_file(at.path, "");  // left by a call killed before it wrote
    CHECK_EQ(lock.acquire(at.path, at.never, 5ms), ENOLCK);
    CHECK(!exists(at.path));
    write_file(at.path, "{}\n");  // a journal stays
    CHECK_EQ(lock.acquire(at.path, at.never, 5ms), ENOLCK);
    CHECK(exists(at.path));
}
