#pragma once

#include "tunnel/wireguard/clock.hpp"

#include <chrono>
#include <cstdint>

namespace pellora::wireguard {

// Counts received handshake messages per second. Past the limit our responder is under load: it asks
// for a cookie before it spends a DH on a message. Cookie replies themselves are not capped: a flood
// would spend any cap first and leave the genuine peer without the cookie its retry needs, and a reply
// is smaller than the message it answers.
// It may be shared by several sessions of one packet loop; it is not thread-safe.
class RateLimiter {
public:
    explicit RateLimiter(const Clock& clock, std::uint32_t handshakes_per_second = 100)
        : clock_(clock), limit_(handshakes_per_second) {}

    void record_handshake();
    bool under_load() const { return handshakes_ > limit_; }

private:
    void roll_window();

    const Clock& clock_;
    std::uint32_t limit_;
    std::chrono::nanoseconds window_start_{};
    std::uint32_t handshakes_ = 0;
};

}  // namespace pellora::wireguard
