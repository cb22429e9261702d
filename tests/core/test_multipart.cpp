#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "temp_file.hpp"
#include "core/cancel.hpp"
#include "core/filereader.hpp"
#include "core/multipart.hpp"

using namespace brivel;

namespace {

std::vector<long long> range(long long from, long long to) {
    std::vector<long long> v;
    for (long long i = from; i <= to; ++i) v.push_back(i);
    return v;
}

std::vector<std::size_t> sizes(const std::vector<std::vector<long long>>& b) {
    std::vector<std::size_t> out;
    for (const auto& x : b) out.push_back(x.size());
    return out;
}

std::string temp_file(const std::string& body) {
    char path[] = "/tmp/brivel-mp-XXXXXX";
    int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    CHECK_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
    return path;
}

}  // namespace

TEST(plain_batches_are_100) {
    auto b = multipart::batches(range(1, 250), false, 1 << 20, 8);
    CHECK((sizes(b) == std::vector<std::size_t>{100, 100, 50}));
    CHECK_EQ(b[1].front(), 101);
    CHECK(multipart::batches({}, false, 1, 8).empty());
}

TEST(checksum_batches_grow_from_one_part_to_1_gib) {
    // 16 MiB parts, 8 hash workers: one part first, then one a worker, then twice the batch
    // before, up to 64 parts.
    auto b = multipart::batches(range(1, 300), true, 16 << 20, 8);
    CHECK((sizes(b) == std::vector<std::size_t>{1, 8, 16, 32, 64, 64, 64, 51}));
    CHECK(b[0] == std::vector<long long>{1});
    CHECK((b[1] == std::vector<long long>{2, 3, 4, 5, 6, 7, 8, 9}));
    // 2 MiB parts: up to 100 parts a batch; one hash worker still makes a second batch of 2.
    CHECK((sizes(multipart::batches(range(1, 300), true, 2 << 20, 1)) ==
           std::vector<std::size_t>{1, 2, 4, 8, 16, 32, 64, 100, 73}));
    CHECK((sizes(multipart::batches(range(1, 300), true, 2 << 20, 200)) == std::vector<std::size_t>{1, 100, 100, 99}));
    // Parts of 1 GiB or more: one part per batch.
    CHECK((sizes(multipart::batches(range(1, 3), true, 1LL << 30, 8)) == std::vector<std::size_t>{1, 1, 1}));
    CHECK((sizes(multipart::batches({7}, true, 16 << 20, 8)) == std::vector<std::size_t>{1}));
}

TEST(depth_with_default_settings) {
    multipart::DepthSettings s;
    s.budget = 1LL << 30;
    s.part_size = 16 << 20;
    s.small_part_bytes = 32 << 20;
    s.depth_small = s.depth_large = 16;
    s.adaptive = true;
    s.socket_ceiling = 136;
    s.total_parts = 1000;
    const long long caps[] = {64, 32, 21};
    for (long long c = 1; c <= 3; ++c) {
        s.concurrency = c;
        auto d = multipart::plan_depth(s);
        CHECK_EQ(d.max_inflight, 16);
        CHECK_EQ(d.cap, caps[c - 1]);
        CHECK_EQ(d.pool_workers, caps[c - 1]);
        CHECK(d.controller);
    }
    // 64 MiB parts, three files: 5 parts fit, no controller.
    s.part_size = 64 << 20;
    s.concurrency = 3;
    auto d = multipart::plan_depth(s);
    CHECK(d.max_inflight == 5 && d.cap == 5 && !d.controller && d.pool_workers == 5);
    // Ten 16 MiB parts: the cap cannot pass the part count, so the depth stays fixed.
    s.part_size = 16 << 20;
    s.concurrency = 1;
    s.total_parts = 10;
    d = multipart::plan_depth(s);
    CHECK(d.max_inflight == 16 && d.cap == 16 && !d.controller);
    // Adaptive off, or a budget below one part: a fixed depth of at least one.
    s.adaptive = false;
    s.total_parts = 1000;
    CHECK(!multipart::plan_depth(s).controller && multipart::plan_depth(s).pool_workers == 16);
    s.budget = -5;
    CHECK_EQ(multipart::plan_depth(s).max_inflight, 1);
}

TEST(large_file_concurrency) {
    const long long gib = 1LL << 30;
    CHECK_EQ(multipart::large_file_concurrency(gib, 16 << 20, 3, 5), 3);
    CHECK_EQ(multipart::large_file_concurrency(gib, 16 << 20, 3, 1), 1);
    CHECK_EQ(multipart::large_file_concurrency(gib, 512 << 20, 3, 4), 2);
    CHECK_EQ(multipart::large_file_concurrency(gib, 2 * gib, 3, 4), 1);
    CHECK_EQ(multipart::large_file_concurrency(gib, 16 << 20, 0, 4), 1);
    CHECK_EQ(multipart::large_file_concurrency(-1, 0, 3, 4), 1);
}

TEST(floordiv_rounds_down) {
    CHECK_EQ(multipart::floordiv(7, 2), 3);
    CHECK_EQ(multipart::floordiv(-7, 2), -4);
    CHECK_EQ(multipart::floordiv(-8, 2), -4);
}

TEST(region_reads_stop_at_the_end) {
    std::string body(3000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    std::string path = temp_file(body);
    std::string buf(1024, '\0');
    std::size_t got = 0;
    CHECK_EQ(multipart::read_region(path.c_str(), 2500, buf.data(), buf.size(), got), 0);
    CHECK_EQ(got, 500u);
    CHECK(buf.compare(0, 500, body, 2500, 500) == 0);
    // Hashing in small pieces gives the digest of the bytes that exist.
    digest::Sha256Raw a{}, b{};
    CHECK_EQ(multipart::sha256_region(path.c_str(), 1000, 5000, a, nullptr, 7), 0);
    b = digest::sha256(body.data() + 1000, 2000);
    CHECK(a == b);
    CHECK_EQ(multipart::sha256_region(path.c_str(), 3000, 10, a), 0);
    CHECK(a == digest::sha256("", 0));
    // Hashed as it is read, block by block.
    std::string whole(body.size(), '\0');
    digest::Md5 md5;
    CHECK_EQ(multipart::read_region(path.c_str(), 0, whole.data(), whole.size(), got, &md5), 0);
    CHECK(got == body.size() && whole == body);
    CHECK_EQ(md5.finish_hex(), digest::md5_hex(body.data(), body.size()));
    check::TempDir empty;
    CHECK(multipart::read_region(empty.at("missing").c_str(), 0, buf.data(), 1, got) != 0);
    ::unlink(path.c_str());
}

TEST(regions_hash_on_several_threads_as_one_by_one) {
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 251);
    std::string path = temp_file(body);
    // Parts of 16 KiB, the last shorter, one past the end; more threads than regions too.
    std::vector<multipart::Region> regions;
    for (std::uint64_t off = 0; off < 120000; off += 16384) regions.push_back({off, 16384});
    for (std::size_t workers : {1u, 3u, 16u}) {
        std::vector<digest::Sha256Raw> out;
        CHECK_EQ(multipart::sha256_regions(path.c_str(), regions, out, workers, nullptr, 1000), 0);
        CHECK_EQ(out.size(), regions.size());
        for (std::size_t i = 0; i < regions.size(); ++i) {
            digest::Sha256Raw one{};
            CHECK_EQ(multipart::sha256_region(path.c_str(), regions[i].offset, regions[i].length, one), 0);
            CHECK(out[i] == one);
        }
    }
    std::vector<digest::Sha256Raw> out;
    CHECK_EQ(multipart::sha256_regions(path.c_str(), {}, out, 4), 0);
    CHECK(out.empty());
    check::TempDir empty;
    CHECK_EQ(multipart::sha256_regions(empty.at("missing").c_str(), regions, out, 4), ENOENT);
    // A stop requested before the pass: nothing is hashed.
    cancel::Token stop;
    stop.request();
    CHECK_EQ(multipart::sha256_regions(path.c_str(), regions, out, 4, &stop), cancel::kCancelled);
    ::unlink(path.c_str());
}

TEST(region_reads_held_to_the_file_found_read_no_other) {
    // The parts of a file checked when its upload began: once a symbolic link to another file
    // (or another file) is in its place, no part is read from it, nor hashed.
    check::TempDir dir;
    dir.file("f", std::string(3000, 'p'));
    dir.file("outside", std::string(3000, 's'));
    const std::string f = dir.at("f");
    struct stat st {};
    CHECK_EQ(::lstat(f.c_str(), &st), 0);
    const files::Found found = files::found_of(st, false);
    std::string buf(1000, '\0');
    std::size_t got = 0;
    CHECK_EQ(multipart::read_region(f.c_str(), 1000, buf.data(), buf.size(), got, nullptr, nullptr, &found), 0);
    CHECK(got == 1000 && buf == std::string(1000, 'p'));
    CHECK_EQ(::rename(f.c_str(), dir.at("f.checked").c_str()), 0);
    CHECK_EQ(::symlink(dir.at("outside").c_str(), f.c_str()), 0);
    buf.assign(1000, '\0');
    CHECK_EQ(multipart::read_region(f.c_str(), 1000, buf.data(), buf.size(), got, nullptr, nullptr, &found),
             files::kReplaced);
    CHECK(got == 0 && buf == std::string(1000, '\0'));
    digest::Sha256Raw one{};
    CHECK_EQ(multipart::sha256_region(f.c_str(), 0, 1000, one, nullptr, 1000, &found), files::kReplaced);
    std::vector<digest::Sha256Raw> out;
    CHECK_EQ(multipart::sha256_regions(f.c_str(), {{0, 1000}, {1000, 1000}}, out, 2, nullptr, 1000, &found),
             files::kReplaced);
    // Without a file found (a path of the caller's own), the link is followed as open() does.
    CHECK_EQ(multipart::read_region(f.c_str(), 0, buf.data(), buf.size(), got), 0);
    CHECK(buf == std::string(1000, 's'));
}
