/*
 * Tests that cancellation tokens stop work that would otherwise run far too long. Token, relay and
 * Watch behaviour is checked directly. The digest, hash pool, region reads, a file open and
 * directory zipping are each run on an endless source (/dev/zero, a sparse terabyte file or a FIFO
 * with no writer), so only a stop lets them return within the 2-second bound. LateStop requests
 * the stop from a helper thread after a delay. Each call runs inside a brace scope so the helper
 * is joined before the result is checked.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "temp_file.hpp"
#include "core/cancel.hpp"
#include "core/digest.hpp"
#include "core/filereader.hpp"
#include "core/hashpool.hpp"
#include "core/multipart.hpp"
#include "core/zip_writer.hpp"

using namespace brivel;
using namespace std::chrono_literals;

namespace {

// Requests `token`'s stop from another thread once `delay` has passed.
struct LateStop {
    std::thread t;
    // The token is captured by reference, so it must outlive the LateStop; every test here
    // declares it first.
    LateStop(cancel::Token& token, std::chrono::milliseconds delay) : t([&token, delay] {
        std::this_thread::sleep_for(delay);
        token.request();
    }) {}
    // Joining here means leaving the scope waits for the delayed request, so no thread touches the
    // token after the test returns.
    ~LateStop() { t.join(); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(token_stops_with_its_parent) {
    auto pool = std::make_shared<cancel::Token>();
    cancel::Token job(pool), other;
    CHECK(!job.requested() && !job.stopped());
    pool->request();
    CHECK(job.requested() && job.stopped() && pool->requested());
    CHECK(!other.requested());
    job.request();
    CHECK(job.requested());
}

TEST(relay_only_passes_a_stop_on) {
    auto outer = std::make_shared<cancel::Token>();
    auto relay = std::make_shared<cancel::Token>(outer, true);
    cancel::Token task(relay), other;
    // under() follows the parent chain, so task is under both relay and outer. It is not under an
    // unrelated token, and a parent is never under its own child.
    CHECK(task.under(relay.get()) && task.under(outer.get()) && !task.under(&other) && !relay->under(&task));
    relay->request();
    CHECK(!relay->requested() && !task.requested());  // never stopped by itself
    task.request_all();  // what stops a task stops the larger job through the relay
    CHECK(outer->requested() && relay->requested());
}

TEST(watch_asks_on_its_own_thread_when_due) {
    cancel::Token token;
    struct Asked {
        std::atomic<int> n{0};
        bool answer = false;
    } asked;
    auto ask = [](void* p) noexcept {
        auto* a = static_cast<Asked*>(p);
        ++a->n;
        return a->answer;
    };
    {
        // The ask callback runs only from stopped() on this thread, and only once 20ms have passed
        // or when stopped(true) forces it. The count goes 0, then 1 after the forced ask, then 2
        // after the 25ms sleep.
        cancel::Watch watch(token, ask, &asked, 20ms);
        CHECK(!token.stopped());  // not due yet
        CHECK_EQ(asked.n.load(), 0);
        std::thread([&] { CHECK(!token.stopped()); }).join();  // another thread never asks
        CHECK(!token.stopped(true));                              // at once when asked to
        CHECK_EQ(asked.n.load(), 1);
        std::this_thread::sleep_for(25ms);
        asked.answer = true;
        CHECK(token.stopped());
        CHECK_EQ(asked.n.load(), 2);
    }
    cancel::Token later;
    // A fresh token's stopped() leaves the count at 2, so destroying the Watch unhooked the
    // callback.
    CHECK(!later.stopped());  // the watch is gone with its scope
    CHECK_EQ(asked.n.load(), 2);
}

TEST(sha256_file_of_an_endless_device_stops_on_request) {
    cancel::Token token;
    digest::FileDigest d;
    auto start = std::chrono::steady_clock::now();
    int err;
    {
        LateStop late(token, 50ms);
        err = digest::sha256_file("/dev/zero", 1 << 20, d, &token);
    }
    CHECK_EQ(err, cancel::kCancelled);
    CHECK(seconds_since(start) < 2.0);
    // A stop requested before the start reads nothing.
    digest::FileDigest none;
    // The token is already requested, so the call must return kCancelled before reading.
    CHECK_EQ(digest::sha256_file("/dev/zero", 1 << 20, none, &token), cancel::kCancelled);
    CHECK_EQ(none.bytes, 0u);
}

TEST(hash_all_breaks_off_the_files_being_hashed) {
    // A sparse file of a terabyte takes minutes to read: only a stop ends its hash in time.
    // (The pass reads regular files only.)
    check::TempFile endless("");
    // off_t{1} << 40 bytes is 1 TiB, allocated sparsely, so the file costs no disk space but still
    // reads for minutes.
    CHECK_EQ(::truncate(endless.path.c_str(), off_t{1} << 40), 0);
    cancel::Token token;
    std::vector<hashpool::HashJob> jobs(6);
    for (auto& j : jobs) j.path = endless.path;
    auto start = std::chrono::steady_clock::now();
    bool finished;
    {
        LateStop late(token, 50ms);
        finished = hashpool::hash_all(jobs, 3, 1 << 20, &token);
    }
    CHECK(!finished);
    CHECK(seconds_since(start) < 2.0);
    // A broken-off job must not be marked done, even though all six name the same file.
    for (auto& j : jobs) CHECK(!j.done);
}

TEST(region_reads_stop_on_request) {
    cancel::Token token;
    token.request();
    std::vector<char> buf(4 << 20);
    // got starts at 1, so the check below proves the cancelled read resets it to 0 rather than
    // leaving it untouched.
    std::size_t got = 1;
    CHECK_EQ(multipart::read_region("/dev/zero", 0, buf.data(), buf.size(), got, nullptr, &token), cancel::kCancelled);
    CHECK_EQ(got, 0u);
    digest::Sha256Raw raw{};
    CHECK_EQ(multipart::sha256_region("/dev/zero", 0, std::uint64_t{1} << 40, raw, &token), cancel::kCancelled);

    cancel::Token late_token;
    auto start = std::chrono::steady_clock::now();
    int err;
    {
        LateStop late(late_token, 50ms);
        err = multipart::sha256_region("/dev/zero", 0, std::uint64_t{1} << 40, raw, &late_token);
    }
    CHECK_EQ(err, cancel::kCancelled);
    CHECK(seconds_since(start) < 2.0);
}

TEST(a_signal_breaks_off_a_waiting_open_once_stopped) {
    // Opening a named pipe waits for a writer; a signal that arrives once the stop is
    // requested ends the wait.
    char dir[] = "/tmp/brivel-cancel-XXXXXX";
    CHECK(::mkdtemp(dir) != nullptr);
    const std::string fifo = std::string(dir) + "/pipe";
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction sa {}, old {};
    // An empty handler means the signal does nothing but interrupt the blocked open.
    sa.sa_handler = [](int) {};
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the open sees EINTR
    ::sigaction(SIGUSR1, &sa, &old);

    cancel::Token token;
    std::atomic<bool> returned{false};
    const pthread_t opener = ::pthread_self();
    std::thread poker([&] {
        token.request();
        // The stop is requested before any signal, so every interrupted wait already sees it. Up
        // to 500 signals at 10ms intervals give about five seconds before falling back.
        for (int i = 0; i < 500 && !returned.load(); ++i) {
            ::pthread_kill(opener, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
        if (!returned.load()) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // unblocks a failed test
    });
    files::FileReader reader;
    // This blocks because the FIFO has no writer; it must come back with kCancelled once a signal
    // interrupts it.
    const int err = reader.open(fifo.c_str(), &token);
    returned.store(true);
    poker.join();
    CHECK_EQ(err, cancel::kCancelled);
    ::sigaction(SIGUSR1, &old, nullptr);
    ::unlink(fifo.c_str());
    ::rmdir(dir);
}

TEST(zip_directory_stops_on_request) {
    char dir[] = "/tmp/brivel-cancel-XXXXXX";
    CHECK(::mkdtemp(dir) != nullptr);
    const std::string big = std::string(dir) + "/big";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    CHECK(fd >= 0);
    CHECK_EQ(::ftruncate(fd, off_t{1} << 40), 0);  // sparse: reads as zeros for minutes
    ::close(fd);
    cancel::Token token;
    auto start = std::chrono::steady_clock::now();
    zipw::DirectoryArchive built;
    {
        LateStop late(token, 50ms);
        built = zipw::zip_directory(dir, 2, &token);
    }
    CHECK_EQ(built.failure.kind, zipw::DirectoryFailure::cancelled);
    // A cancelled build must leave no entries in the archive it returns.
    CHECK_EQ(built.archive.count(), 0u);
    CHECK(seconds_since(start) < 2.0);
    ::unlink(big.c_str());
    ::rmdir(dir);
}
