#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Whether a connection still carries traffic. The packet loop asks on its timer tick; times are the
// loop's monotonic clock, passed in.
namespace pellora::tunnel {

inline constexpr std::string_view no_answer_from_relay = "No answer from the relay";
inline constexpr std::string_view no_working_channel = "No bonding channel is working";

// How long a connection may carry nothing before it is given up. A live relay answers a handshake
// within a retry or two (every 5 s) and data within its 10 s keepalive; a bonding channel is
// Failed after 2.5 s without pongs, so the error comes some 22 s after the last pong.
struct LivenessLimits {
    std::chrono::nanoseconds relay_answer = std::chrono::seconds(30);
    std::chrono::nanoseconds channel_outage = std::chrono::seconds(20);
};

// Since when a condition has held without a break.
class OutageTimer {
public:
    void holds(std::chrono::nanoseconds now) noexcept {
        if (!since_) since_ = now;
    }
    void ended() noexcept { since_.reset(); }
    bool lasted(std::chrono::nanoseconds now, std::chrono::nanoseconds limit) const noexcept {
        return since_ && now - *since_ >= limit;
    }

private:
    std::optional<std::chrono::nanoseconds> since_;
};

// A WireGuard handshake message, or data with a payload, calls for an answer from a live peer; a
// keepalive or a cookie reply does not.
bool calls_for_answer(std::span<const std::uint8_t> sent) noexcept;
// A handshake response or a data packet that the session accepted is the relay's own answer; a
// cookie reply proves nothing, and an initiation is answered by the data that confirms it.
bool is_answer(std::span<const std::uint8_t> accepted) noexcept;

// The relay answers what we send: from the first send that calls for an answer until anything
// authentic comes back.
class RelayAnswers {
public:
    void sent(std::span<const std::uint8_t> datagram, std::chrono::nanoseconds now) noexcept {
        if (calls_for_answer(datagram)) waiting_.holds(now);
    }
    void accepted(std::span<const std::uint8_t> datagram) noexcept {
        if (is_answer(datagram)) waiting_.ended();
    }
    bool overdue(std::chrono::nanoseconds now, std::chrono::nanoseconds limit) const noexcept {
        return waiting_.lasted(now, limit);
    }

private:
    OutageTimer waiting_;
};

}  // namespace pellora::tunnel
