#pragma once

#include "ostrelwire/control.hpp"
#include "ostrelwire/header.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellora::bonding {

inline constexpr std::size_t PING_DATAGRAM_SIZE = ostrelwire::HEADER_SIZE + ostrelwire::PING_SIZE;
using PingDatagram = std::array<std::uint8_t, PING_DATAGRAM_SIZE>;

// Header with FLAG_CONTROL, sequence 0, then the Ping.
PingDatagram ping_datagram(std::uint16_t channel_id, std::uint32_t timestamp_us) noexcept;

// Header with FLAG_CONTROL, then the ChannelAnnounce. The mode field is always Speed: the relay
// learns nothing of the client's mode, whatever the layer runs in.
std::vector<std::uint8_t> announce_datagram(const ostrelwire::SessionToken& session_token, std::uint16_t channel_id,
                                            std::string_view interface_name, ostrelwire::InterfaceType type);

}  // namespace pellora::bonding
