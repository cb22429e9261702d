// The sampler's wait between two readings, which stop() ends early. A flag and a futex, no
// lock: a child forked while the sampler waits finds nothing held, and the stop it runs at
// its exit sets the flag of a wait that no longer exists there.
#pragma once

#include <atomic>
#include <cstdint>

namespace brivel::overflow {

class Pause {
  public:
    // Ends the wait in progress, and every later one, at once. Safe from any thread.
    void end() noexcept;
    bool ended() const noexcept { return ended_.load(std::memory_order_acquire) != 0; }
    // Waits `seconds` (finite, not negative) or until end(); true when ended. It touches no
    // Python object: the caller releases the GIL around it.
    bool wait(double seconds) noexcept;

  private:
    std::atomic<std::uint32_t> ended_{0};
};

}  // namespace brivel::overflow
