#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pellora::tunnel {

// Keeps a warning that outside traffic can trigger at will from filling the log: the first occurrence
// is logged in full, later ones are only counted and reported as one "repeated N times" line at most
// once per interval. Plain counters, so the data path can consult it for every packet.
class RepeatThrottle {
public:
    using Duration = std::chrono::nanoseconds;

    explicit RepeatThrottle(Duration interval = std::chrono::seconds{10}) : interval_(interval) {}

    // One more occurrence at `now`: true when it is to be logged in full.
    bool occurred(Duration now);
    // The occurrences counted since the last line, once a line is due again; 0 otherwise. Ask after
    // each occurrence and now and then, so a burst that stopped is still reported.
    std::uint64_t take_repeats(Duration now);

private:
    bool interval_passed(Duration now) const { return !last_line_at_ || now - *last_line_at_ >= interval_; }

    Duration interval_;
    std::optional<Duration> last_line_at_;
    std::uint64_t unreported_ = 0;
};

}  // namespace pellora::tunnel
