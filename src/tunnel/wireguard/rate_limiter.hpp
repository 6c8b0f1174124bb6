#pragma once

#include "tunnel/wireguard/clock.hpp"

#include <chrono>
#include <cstdint>

namespace pellora::wireguard {

// Counts received handshake messages per second. Past the limit our responder is under load: it asks
// for a cookie before it spends a DH on a message, and once the cookie replies of the second reach their
// own limit it stops answering at all.
// It may be shared by several sessions of one packet loop; it is not thread-safe.
class RateLimiter {
public:
    explicit RateLimiter(const Clock& clock, std::uint32_t handshakes_per_second = 100,
                         std::uint32_t cookie_replies_per_second = 1000)
        : clock_(clock), limit_(handshakes_per_second), cookie_limit_(cookie_replies_per_second) {}

    void record_handshake();
    bool under_load() const { return handshakes_ > limit_; }
    bool may_send_cookie_reply();

private:
    void roll_window();

    const Clock& clock_;
    std::uint32_t limit_;
    std::uint32_t cookie_limit_;
    std::chrono::nanoseconds window_start_{};
    std::uint32_t handshakes_ = 0;
    std::uint32_t cookie_replies_ = 0;
};

}  // namespace pellora::wireguard
