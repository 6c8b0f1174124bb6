#pragma once

#include "ostrelwire/expected.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pellora::ostrelwire {

// Wire indices: both enumerations travel as their index in a u32.
enum class InterfaceType : std::uint8_t { Ethernet = 0, WiFi = 1, Cellular = 2, Unknown = 3 };
enum class BondingMode : std::uint8_t { Speed = 0, Redundant = 1, Quality = 2 };

using SessionToken = std::array<std::uint8_t, 16>;

struct ChannelInfo {
    std::uint16_t id = 0;
    std::string name;
    InterfaceType interface_type = InterfaceType::Unknown;

    bool operator==(const ChannelInfo&) const = default;
};

struct ChannelAnnounce {
    SessionToken session_token{};
    ChannelInfo channel;
    BondingMode mode = BondingMode::Speed;

    bool operator==(const ChannelAnnounce&) const = default;
};

struct ChannelAck {
    std::uint16_t channel_id = 0;

    bool operator==(const ChannelAck&) const = default;
};

struct Ping {
    std::uint16_t channel_id = 0;
    std::uint32_t timestamp_us = 0;

    bool operator==(const Ping&) const = default;
};

struct Pong {
    std::uint16_t channel_id = 0;
    std::uint32_t server_timestamp_us = 0;
    std::uint32_t client_timestamp_us = 0;

    bool operator==(const Pong&) const = default;
};

// Alternative index = wire tag.
using ControlMessage = std::variant<ChannelAnnounce, ChannelAck, Ping, Pong>;

inline constexpr std::size_t PING_SIZE = 10;
inline constexpr std::size_t PONG_SIZE = 14;

std::size_t encoded_size(const ControlMessage& message) noexcept;

// Writes the message at the start of `out`; fails without writing when `out` is too short.
Expected<std::size_t> encode_to(const ControlMessage& message, std::span<std::uint8_t> out) noexcept;
std::vector<std::uint8_t> encode(const ControlMessage& message);

// Bytes after a complete message are ignored. Only a ChannelAnnounce allocates (its name),
// and only once the name's bytes are known to be present.
Expected<ControlMessage> decode(std::span<const std::uint8_t> data);

}  // namespace pellora::ostrelwire
