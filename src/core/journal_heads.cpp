/*
 * Collects the header lines of journal files: read lists a directory, keeps the names
 * is_journal_name accepts, and passes each to first_line relative to the directory's descriptor;
 * head does the same for one path relative to the working directory. first_line opens without
 * following links and without blocking, reads only regular files, in 4096-byte chunks, up to the
 * first newline or the end of the file, and rejects a line longer than max.
 */
#include "core/journal_heads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/hex_digit.hpp"

namespace brivel::journal_heads {

bool is_journal_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".json";
    constexpr std::size_t kDigits = 64;
    // Only a name of exactly 69 bytes whose last five bytes are ".json" gets past this check.
    if (name.size() != kDigits + kSuffix.size() || name.substr(kDigits) != kSuffix) return false;
    for (std::size_t i = 0; i < kDigits; ++i)
        if (hex::lower_digit(static_cast<unsigned char>(name[i])) < 0) return false;
    return true;
}

namespace {

// The first line of the file `name` in the directory `dirfd`; false when it is left out.
bool first_line(int dirfd, const char* name, std::size_t max, std::string& line) {
    // O_NONBLOCK: a FIFO swapped in is never waited for; it is refused below.
    int fd;
    // Only an interrupted open is retried; any other failure leaves the file out.
    do {
        fd = ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    // A failed fstat or a file that is not regular leaves ok false, so the loop never reads it.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    line.clear();
    char buf[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file that ends without a newline is kept, its whole content being the line; a read
            // error leaves it out.
            ok = n == 0;
            break;
        }
        const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        line.append(buf, end ? static_cast<std::size_t>(end - buf) : static_cast<std::size_t>(n));
        // The limit is checked after each chunk, so one more chunk may be appended before the file
        // is rejected.
        if (line.size() > max) ok = false;
        if (end) break;
    }
    ::close(fd);
    // A CRLF line end also loses its '\r'.
    if (ok && !line.empty() && line.back() == '\r') line.pop_back();
    return ok;
}

}  // namespace

bool head(const std::string& path, std::string& line, std::size_t max) {
    return first_line(AT_FDCWD, path.c_str(), max, line);
}

int read(const std::string& dir, std::vector<Head>& out, const cancel::Token* stop, std::size_t max) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    int err = 0;
    for (;;) {
        if (stop && stop->stopped()) {
            err = cancel::kCancelled;
            break;
        }
        // readdir returns null both at the end and on failure; errno stays 0 only at the end.
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) {
            err = errno;
            break;
        }
        if (!is_journal_name(entry->d_name)) continue;
        Head head;
        // A file that is left out does not end the listing.
        if (!first_line(::dirfd(d), entry->d_name, max, head.line)) continue;
        // The first 64 characters are the hex digits that is_journal_name checked.
        head.sha.assign(entry->d_name, 64);
        out.push_back(std::move(head));
    }
    ::closedir(d);
    return err;
}

}  // namespace brivel::journal_heads
