#pragma once

#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/outcome.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

// mac1 and mac2 on handshake messages, and the cookie replies that a peer under load asks for.
namespace pellora::wireguard {

using std::chrono::nanoseconds;

// Where mac1 and mac2 sit in a message of either handshake type.
struct MacOffsets {
    std::size_t mac1;
    std::size_t mac2;
    static std::optional<MacOffsets> of(std::span<const std::uint8_t> message);
};

// Our side as the sender of handshake messages: macs keyed to the peer, the cookie it gave us.
class CookieSender {
public:
    void init(const crypto::Key& peer_public);
    // Fills mac1 and, while we hold a fresh cookie, mac2.
    void add_macs(std::span<std::uint8_t> message, nanoseconds now);
    // Accepts a cookie reply to the last message we sent.
    std::optional<ErrorKind> consume_reply(std::span<const std::uint8_t> reply, nanoseconds now);
    void wipe();

private:
    crypto::Hash mac1_key_{};
    crypto::Key cookie_key_{};
    crypto::Mac last_mac1_{};
    bool sent_mac1_ = false;
    crypto::Mac cookie_{};
    std::optional<nanoseconds> cookie_received_at_;
};

// Our side as the receiver of handshake messages.
class CookieChecker {
public:
    void init(const crypto::Key& local_public);
    bool mac1_valid(std::span<const std::uint8_t> message) const;
    bool mac2_valid(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source, nanoseconds now);
    // Writes a cookie reply to `message` into `reply` (64 bytes).
    void write_reply(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source, nanoseconds now,
                     std::span<std::uint8_t> reply);
    void wipe();

private:
    crypto::Mac cookie_for(std::span<const std::uint8_t> source, nanoseconds now);

    crypto::Hash mac1_key_{};
    crypto::Key cookie_key_{};
    crypto::Key secret_{};
    std::optional<nanoseconds> secret_born_at_;
};

}  // namespace pellora::wireguard
