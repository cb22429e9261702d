#include "overflow/sampling/pause.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace brivel::overflow {
namespace {

std::uint32_t* word_of(std::atomic<std::uint32_t>& flag) noexcept {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return reinterpret_cast<std::uint32_t*>(&flag);
}

timespec monotonic_now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

}  // namespace

void Pause::end() noexcept {
    ended_.store(1, std::memory_order_release);
    syscall(SYS_futex, word_of(ended_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool Pause::wait(double seconds) noexcept {
    // An absolute deadline on the monotonic clock: a signal or a spurious wake-up resumes the
    // same wait, and a change of the wall clock does not stretch it.
    timespec deadline = monotonic_now();
    auto whole = static_cast<time_t>(seconds);
    long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    deadline.tv_sec += whole;
    deadline.tv_nsec += nanos;
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    while (!ended()) {
        long r = syscall(SYS_futex, word_of(ended_), FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
        if (r != 0 && errno == ETIMEDOUT) return ended();
        // 0 (woken), EAGAIN (ended before the wait began), EINTR: look at the flag again.
    }
    return true;
}

}  // namespace brivel::overflow
