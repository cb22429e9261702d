#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "check.hpp"
#include "core/at_fork.hpp"

using namespace brivel;

namespace {

// What the parts did, in order, as letters: written inside fork() (no allocation there).
char seen[64];
int count = 0;

void note(char c) noexcept {
    if (count < static_cast<int>(sizeof seen)) seen[count++] = c;
}

std::string taken() {
    std::string s(seen, seen + count);
    count = 0;
    return s;
}

// A part that notes its letter before the fork (upper case) and after it (lower case).
template <char Letter>
struct Part {
    static void prepare() noexcept { note(Letter); }
    static void parent() noexcept { note(static_cast<char>(Letter + 'a' - 'A')); }
    static void child() noexcept { note(static_cast<char>(Letter + 'a' - 'A')); }
    static inline const char owner = Letter;
    static at_fork::Native native(at_fork::Rank rank) { return {&owner, rank, "test", &prepare, &parent, &child}; }
};

}  // namespace

TEST(fork_parts_run_in_rank_order_before_and_in_reverse_after_once_each) {
    // Added out of order, one of them twice: a part is known by its owner.
    at_fork::add(Part<'C'>::native(at_fork::Rank::content_lock));
    at_fork::add(Part<'A'>::native(at_fork::Rank::lifecycle));
    at_fork::add(Part<'B'>::native(at_fork::Rank::tls));
    at_fork::add(Part<'A'>::native(at_fork::Rank::lifecycle));
    taken();
    int pipe_ends[2];
    CHECK(::pipe(pipe_ends) == 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string in_child = taken();
        const bool written = ::write(pipe_ends[1], in_child.data(), in_child.size()) == static_cast<ssize_t>(in_child.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    const std::string in_parent = taken();
    char buffer[64];
    const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    ::close(pipe_ends[0]);
    int status = 0;
    CHECK(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(in_parent, std::string("ABCcba"));
    CHECK_EQ(n > 0 ? std::string(buffer, buffer + n) : std::string(), std::string("ABCcba"));
}
