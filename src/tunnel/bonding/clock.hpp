#pragma once

#include <chrono>
#include <cstdint>

namespace pellora::bonding {

// The scheduler, reorder buffer and link monitor never read the time themselves, so every
// scenario can be replayed on a fake clock.
struct Clock {
    // Monotonic time: rate windows and reorder timeouts.
    virtual std::chrono::nanoseconds now() const = 0;
    // Time since the Unix epoch (negative before it): ping timestamps and round-trip times.
    virtual std::chrono::nanoseconds wall_now() const = 0;
    virtual ~Clock() = default;
};

struct SystemClock final : Clock {
    std::chrono::nanoseconds now() const override;
    std::chrono::nanoseconds wall_now() const override;
};

// Microseconds since the epoch in 32-bit arithmetic (wraps every ~71.6 minutes), 0 before the
// epoch: the form the relay echoes back in a pong.
std::uint32_t wall_clock_us32(std::chrono::nanoseconds since_epoch) noexcept;

}  // namespace pellora::bonding
