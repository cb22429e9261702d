#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

TEST(read_at_once_reads_a_file_of_the_stated_size) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{12289}, std::size_t{262144}}) {
        std::string body(n, '\0');
        for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 7 % 253);
        TempFile f(body);
        std::string out(n, 'x');
        CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), n), 0);
        CHECK(out == body);
    }
}

TEST(read_at_once_leaves_a_file_of_another_size_or_kind) {
    TempFile f(std::string(100, 'a'));
    std::string out(101, 'x');
    CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), 99), files::kNotAtOnce);   // grown
    CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), 101), files::kNotAtOnce);  // shrunk
    // A pipe with no writer is left at once instead of waiting for one.
    std::string fifo = "/tmp/brivel-at-once-fifo-" + std::to_string(::getpid());
    CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CHECK_EQ(files::read_at_once(fifo.c_str(), out.data(), 0), files::kNotAtOnce);
    ::unlink(fifo.c_str());
    CHECK_EQ(files::read_at_once("/tmp", out.data(), 0), files::kNotAtOnce);
    CHECK_EQ(files::read_at_once(fifo.c_str(), out.data(), 0), ENOENT);
}

TEST(read_at_once_leaves_a_file_that_is_not_in_memory) {
    const std::size_t n = 1 << 16;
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
    CHECK_EQ(files::read_at_once(f.path.c_str(), out.data(), n), cached ? 0 : files::kNotAtOnce);
}
