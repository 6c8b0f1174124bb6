#pragma once

#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/noise.hpp"

#include <array>
#include <chrono>
#include <cstdint>

// Transport keys of one completed handshake, their counters and the receive replay window.
namespace pellora::wireguard {

inline constexpr std::uint64_t rekey_after_messages = 1ULL << 60;
inline constexpr std::uint64_t reject_after_messages = ~0ULL - (1ULL << 13);  // 2^64 - 2^13 - 1

// A sliding window over received counters (a ring of bitmap words); one word is kept spare so that
// advancing the window clears whole words.
class ReplayWindow {
public:
    static constexpr std::size_t word_bits = 64;
    static constexpr std::size_t words = 64;
    static constexpr std::uint64_t size = (words - 1) * word_bits;  // 4032 counters

    // Whether `counter` is neither too old nor seen; changes nothing, so forgeries cannot move it.
    bool may_accept(std::uint64_t counter) const;
    // Marks `counter` as seen once the packet authenticated; false if it was a replay after all.
    bool accept(std::uint64_t counter);

private:
    std::uint64_t next_ = 0;  // one past the greatest counter accepted
    std::array<std::uint64_t, words> bitmap_{};
};

struct Keypair {
    Keypair(const noise::TransportKeys& keys, std::uint32_t local, std::uint32_t remote, bool initiator,
            std::chrono::nanoseconds now);

    std::uint32_t local_index;
    std::uint32_t remote_index;
    bool we_initiated;
    std::chrono::nanoseconds created_at;
    std::uint64_t next_send_counter = 0;
    crypto::TransportCipher sender;
    crypto::TransportCipher receiver;
    ReplayWindow replay;
};

}  // namespace pellora::wireguard
