#pragma once

#include "tunnel/wireguard/clock.hpp"
#include "tunnel/wireguard/source.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace pellora::wireguard {

// Counts received handshake messages per second. Past the limit our responder is under load: it asks
// for a cookie before it spends a DH on a message.
//
// Cookie replies are limited per sender (address and port), never in total: a total cap would be
// spent by a flood first and leave the genuine peer without the cookie its retry needs. Each sender
// gets a few replies a second, so a flood from one source costs a mac1 check per message and no
// reply, while a peer at another port (behind the same NAT address, say) keeps its own allowance. A
// sender new to its table slot takes the slot over with a full allowance, so a collision can never
// withhold anyone's first reply. Without a source the sender cannot be told from the peer, and
// nothing is limited.
// It may be shared by several sessions of one packet loop; it is not thread-safe.
class RateLimiter {
public:
    explicit RateLimiter(const Clock& clock, std::uint32_t handshakes_per_second = 100);

    void record_handshake();
    bool under_load() const { return handshakes_ > limit_; }
    // Whether `source` (address bytes then port) may have one more cookie reply now.
    bool allow_cookie_reply(std::span<const std::uint8_t> source);

    static constexpr std::uint32_t cookie_reply_burst = 4;
    static constexpr std::chrono::nanoseconds cookie_reply_interval = std::chrono::milliseconds{250};

private:
    static constexpr std::size_t sender_slots = 1024;

    struct Sender {
        std::array<std::uint8_t, max_source_bytes> source{};
        std::uint8_t source_length = 0;
        std::uint32_t replies_left = 0;
        std::chrono::nanoseconds refilled_at{};
    };

    void roll_window();
    std::size_t slot_of(std::span<const std::uint8_t> source) const;

    const Clock& clock_;
    std::uint32_t limit_;
    std::chrono::nanoseconds window_start_{};
    std::uint32_t handshakes_ = 0;
    std::uint32_t slot_seed_;
    std::array<Sender, sender_slots> senders_{};
};

}  // namespace pellora::wireguard
