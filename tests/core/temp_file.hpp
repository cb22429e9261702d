// A temporary file with a given body, and a temporary directory, each removed at the end of
// the test.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.hpp"

namespace brivel::check {

struct TempFile {
    std::string path = "/tmp/brivel-core-XXXXXX";
    explicit TempFile(const std::string& body) {
        int fd = ::mkstemp(path.data());
        CHECK(fd >= 0);
        CHECK_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// A fresh directory of the test's own, removed with all it holds at the end. A path in it
// that the test did not make is missing wherever the test runs, where a fixed path (such as
// /nonexistent/x) may well exist on some machine.
struct TempDir {
    std::string path = "/tmp/brivel-core-XXXXXX";
    TempDir() { CHECK(::mkdtemp(path.data()) != nullptr); }
    ~TempDir() {
        // Depth first, links not followed: what a link points to outside stays.
        ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string at(const std::string& rel) const { return path + "/" + rel; }
    void file(const std::string& rel, const std::string& data) const {
        FILE* f = std::fopen(at(rel).c_str(), "wb");
        CHECK(f != nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    void dir(const std::string& rel) const { CHECK_EQ(::mkdir(at(rel).c_str(), 0755), 0); }
};

}  // namespace brivel::check
