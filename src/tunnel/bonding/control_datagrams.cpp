#include "tunnel/bonding/control_datagrams.hpp"

#include <limits>
#include <span>

namespace pellora::bonding {
namespace {

ostrelwire::BondingHeader control_header(std::uint16_t channel_id, std::size_t payload_len) noexcept {
    return {.flags = ostrelwire::FLAG_CONTROL,
            .channel_id = channel_id,
            .payload_len = static_cast<std::uint16_t>(payload_len)};
}

}  // namespace

PingDatagram ping_datagram(std::uint16_t channel_id, std::uint32_t timestamp_us) noexcept {
    PingDatagram datagram{};
    const std::span<std::uint8_t> bytes(datagram);
    (void)control_header(channel_id, ostrelwire::PING_SIZE).write_to(bytes);
    (void)ostrelwire::encode_to(ostrelwire::Ping{channel_id, timestamp_us}, bytes.subspan(ostrelwire::HEADER_SIZE));
    return datagram;
}

std::vector<std::uint8_t> announce_datagram(const ostrelwire::SessionToken& session_token, std::uint16_t channel_id,
                                            std::string_view interface_name, ostrelwire::InterfaceType type) {
    const ostrelwire::ControlMessage message = ostrelwire::ChannelAnnounce{
        session_token, {channel_id, std::string(interface_name), type}, ostrelwire::BondingMode::Speed};
    const std::size_t payload_len = ostrelwire::encoded_size(message);
    // Interface names are at most 15 bytes on Linux; anything that cannot be described is not announced.
    if (payload_len > std::numeric_limits<std::uint16_t>::max()) return {};
    std::vector<std::uint8_t> datagram(ostrelwire::HEADER_SIZE + payload_len);
    (void)control_header(channel_id, payload_len).write_to(datagram);
    (void)ostrelwire::encode_to(message, std::span(datagram).subspan(ostrelwire::HEADER_SIZE));
    return datagram;
}

}  // namespace pellora::bonding
