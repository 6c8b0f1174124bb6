#include "tunnel/repeat_throttle.hpp"

namespace pellora::tunnel {

bool RepeatThrottle::occurred(Duration now) {
    if (unreported_ == 0 && interval_passed(now)) {
        last_line_at_ = now;
        return true;
    }
    ++unreported_;
    return false;
}

std::uint64_t RepeatThrottle::take_repeats(Duration now) {
    if (unreported_ == 0 || !interval_passed(now)) return 0;
    last_line_at_ = now;
    const std::uint64_t count = unreported_;
    unreported_ = 0;
    return count;
}

}  // namespace pellora::tunnel
