/*
 * Tests the parallel batch functions in hashpool and the threads::spread helper they run on.
 * hash_all and stat_all take a vector of jobs that name only a path and fill in each job's result,
 * a digest or stat data plus an errno, so a file that cannot be read fails its job and not the
 * call. Both take an optional cancel::Token; once it is requested they start no job and return
 * false. hash_files instead pulls paths from a callback until it gets null and reports each result
 * through a second callback, in the order given.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bounded.hpp"
#include "check.hpp"
#include "temp_file.hpp"
#include "core/digest.hpp"
#include "core/filereader.hpp"
#include "core/hashpool.hpp"
#include "core/spread.hpp"

using namespace brivel;
using check::TempFile;

namespace {

// Every job names the same file, so all of them must come out with the same digest.
std::vector<hashpool::HashJob> jobs_of(const std::string& path, std::size_t n) {
    std::vector<hashpool::HashJob> jobs(n);
    for (auto& j : jobs) j.path = path;
    return jobs;
}

}  // namespace

TEST(hash_all_hashes_every_job) {
    TempFile f("abc");
    auto jobs = jobs_of(f.path, 40);
    check::TempDir empty;
    // A missing file is recorded on its own job as ENOENT, and hash_all still returns true.
    jobs.emplace_back().path = empty.at("missing");
    CHECK(hashpool::hash_all(jobs, 4, 1 << 20));
    for (std::size_t i = 0; i < 40; ++i) {
        CHECK(jobs[i].done);
        // The standard SHA-256 test vector for "abc".
        CHECK_EQ(jobs[i].hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    CHECK(jobs.back().done && jobs.back().error == ENOENT && !jobs.back().read_error);
}

TEST(spread_rethrows_the_callers_failure_after_joining_the_workers) {
    // What hash_all relies on for a block buffer it cannot allocate.
    const auto caller = std::this_thread::get_id();
    std::atomic<int> finished{0};
    bool threw = false;
    try {
        // With 4 threads the caller runs the body too, so the other three each count once;
        // finished == 3 shows spread joined them before rethrowing.
        threads::spread(4, nullptr, [&] {
            if (std::this_thread::get_id() == caller) throw std::bad_alloc();
            ++finished;
        });
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    CHECK(threw);
    CHECK_EQ(finished.load(), 3);
}

TEST(hash_all_starts_no_file_once_stopped) {
    TempFile f("abc");
    auto jobs = jobs_of(f.path, 10);
    cancel::Token stop;
    stop.request();
    CHECK(!hashpool::hash_all(jobs, 1, 1 << 20, &stop));
    for (auto& j : jobs) CHECK(!j.done);
}

TEST(stat_all_starts_no_job_once_stopped) {
    TempFile f("abcd");
    std::vector<hashpool::StatJob> jobs(600);
    for (auto& j : jobs) {
        j.path = f.path;
        // -1 marks a job not reached, apart from 0 for success or an errno.
        j.error = -1;  // what a job not reached keeps
    }
    cancel::Token stop;
    CHECK(hashpool::stat_all(jobs, 3, &stop));
    CHECK_EQ(jobs.back().error, 0);
    for (auto& j : jobs) j.error = -1;
    stop.request();
    // The token was requested before the call, so every job must keep its -1.
    CHECK(!hashpool::stat_all(jobs, 3, &stop));
    for (auto& j : jobs) CHECK_EQ(j.error, -1);
}

TEST(stat_all_fills_every_job) {
    TempFile f("abcd");
    std::vector<hashpool::StatJob> jobs(600);
    for (auto& j : jobs) j.path = f.path;
    check::TempDir empty;
    jobs.back().path = empty.at("missing");
    hashpool::stat_all(jobs, 3);
    CHECK_EQ(jobs.front().st.st_size, 4);
    // Index 598 is the last job still on the real file; 599 is the missing one.
    CHECK_EQ(jobs[598].error, 0);
    CHECK_EQ(jobs.back().error, ENOENT);
}

TEST(hash_files_leaves_out_what_is_no_longer_a_regular_file_without_waiting) {
    // A pipe (no writer ever comes), a directory and a device in place of files found as
    // regular ones: each is answered at once, as not regular (EISDIR for the directory),
    // and never read; the file after them is hashed.
    check::TempDir dir;
    CHECK_EQ(::mkfifo(dir.at("pipe").c_str(), 0600), 0);
    CHECK_EQ(::mkdir(dir.at("sub").c_str(), 0700), 0);
    dir.file("last", "abc");
    const std::vector<std::string> paths = {dir.at("pipe"), dir.at("sub"), "/dev/zero", dir.at("last")};
    std::vector<int> errors;
    std::vector<std::string> digests;
    check::bounded("hash_files over a pipe", std::chrono::seconds(10), [&] {
        std::size_t next = 0;
        hashpool::hash_files(
            1 << 20, nullptr, [&]() -> hashpool::Next { return {next < paths.size() ? paths[next++].c_str() : nullptr}; },
            [&](int error, const digest::FileDigest& d) {
                errors.push_back(error);
                digests.push_back(error ? "" : digest::hex(d.raw.data(), d.raw.size()));
            });
    });
    // bounded fails the test if opening the pipe blocks; the file after the three others is still
    // hashed, shown by its 0.
    CHECK(errors == (std::vector<int>{files::kNotRegular, EISDIR, files::kNotRegular, 0}));
    CHECK_EQ(digests[3], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
