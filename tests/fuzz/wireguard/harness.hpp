#pragma once

#include "tunnel/wireguard/messages.hpp"
#include "tunnel/wireguard/session.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// Two engines with fixed keys on one fake clock, shared by the fuzzer and its seed generator so that
// the seeds' macs and static keys match what the fuzzer's sessions expect.
namespace pellora::wireguard::fuzz {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Input: one mode byte, then records of [flags][length, 2 bytes LE][datagram].
enum class Mode : std::uint8_t { Responder, InitiatorAwaitingResponse, Established };
inline constexpr std::size_t mode_count = 3;
// In the Established mode, bit 3 of the mode byte makes the responder the target.
inline constexpr std::uint8_t target_responder_bit = 0x08;

namespace flag {
inline constexpr std::uint8_t patch_receiver = 0x01;  // put the target's own index where the receiver goes
inline constexpr std::uint8_t reseal_mac1 = 0x02;     // a valid mac1, so noise parsing is reached
inline constexpr std::uint8_t seal_by_peer = 0x04;    // the peer encapsulates the bytes as an IP packet
inline constexpr unsigned clock_shift = 4;            // bits 4..6: seven-second steps before delivery
}  // namespace flag

struct FuzzClock final : Clock {
    std::chrono::nanoseconds monotonic{1h};
    std::chrono::nanoseconds now() const override { return monotonic; }
    std::chrono::nanoseconds wall_now() const override { return std::chrono::seconds{1'750'000'000} + monotonic; }
};

inline crypto::Key fixed_key(std::uint8_t seed) {
    crypto::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

inline crypto::Key public_of(const crypto::Key& private_key) {
    crypto::Key pub{};
    if (!crypto::x25519_public_key(private_key, pub)) std::abort();
    return pub;
}

inline std::unique_ptr<Session> make_session(const crypto::Key& own, const crypto::Key& peer, const Clock& clock,
                                             std::shared_ptr<RateLimiter> limiter = nullptr) {
    auto created = Session::create({own, public_of(peer), fixed_key(0x55), std::nullopt, 0, std::move(limiter)}, clock);
    if (!created) std::abort();
    return std::move(*created);
}

inline const crypto::Key initiator_key = fixed_key(0x11);
inline const crypto::Key responder_key = fixed_key(0x33);

// Any outcome must stay inside the buffer it was written to.
inline void check_outcome(const Outcome& o, std::span<const std::uint8_t> out) {
    const auto inside = [&](std::span<const std::uint8_t> d) {
        return d.data() >= out.data() && d.data() + d.size() <= out.data() + out.size();
    };
    if (o.kind() == Outcome::Kind::WriteToNetwork) {
        if (o.datagram_count() == 0 || o.datagram_count() > Outcome::max_datagrams) std::abort();
        for (const auto d : o.datagrams())
            if (d.size() < 32 || !inside(d)) std::abort();
    } else if (o.kind() == Outcome::Kind::WriteToTunnelV4 || o.kind() == Outcome::Kind::WriteToTunnelV6) {
        if (o.packet().empty() || !inside(o.packet())) std::abort();
        if ((o.packet()[0] >> 4) != (o.kind() == Outcome::Kind::WriteToTunnelV4 ? 4 : 6)) std::abort();
    }
}

inline Bytes first_datagram(const Outcome& o) {
    if (o.kind() != Outcome::Kind::WriteToNetwork) std::abort();
    const auto d = o.datagram(0);
    return {d.begin(), d.end()};
}

inline std::uint32_t sender_index(std::span<const std::uint8_t> handshake_message) {
    return wire::load_le32(handshake_message.data() + wire::initiation::sender);
}

inline void reseal_mac1(std::span<std::uint8_t> message, const crypto::Key& receiver_public) {
    const auto at = MacOffsets::of(message);
    if (!at) return;
    const std::string_view label = "mac1----";
    const auto key = crypto::blake2s({{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, receiver_public});
    const auto mac = crypto::keyed_blake2s_16(key, message.first(at->mac1));
    std::copy(mac.begin(), mac.end(), message.begin() + static_cast<std::ptrdiff_t>(at->mac1));
}

}  // namespace pellora::wireguard::fuzz
