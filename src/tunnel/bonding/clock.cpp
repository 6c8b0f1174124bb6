#include "tunnel/bonding/clock.hpp"

namespace pellora::bonding {

std::chrono::nanoseconds SystemClock::now() const { return std::chrono::steady_clock::now().time_since_epoch(); }

std::chrono::nanoseconds SystemClock::wall_now() const {
    return std::chrono::system_clock::now().time_since_epoch();
}

std::uint32_t wall_clock_us32(std::chrono::nanoseconds since_epoch) noexcept {
    if (since_epoch.count() < 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto sub_us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
    return static_cast<std::uint32_t>(seconds.count()) * 1'000'000u + static_cast<std::uint32_t>(sub_us.count());
}

}  // namespace pellora::bonding
