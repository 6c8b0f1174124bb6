#include "ostrelwire/control.hpp"

#include "byte_io.hpp"
#include "utf8.hpp"

#include <type_traits>

namespace pellora::ostrelwire {
namespace {

constexpr std::uint32_t TAG_COUNT = 4;
constexpr std::uint32_t INTERFACE_TYPE_COUNT = 4;
constexpr std::uint32_t BONDING_MODE_COUNT = 3;

constexpr Error TRUNCATED{ErrorKind::UnexpectedEof, "Control message truncated"};
constexpr Error UNKNOWN_TAG{ErrorKind::InvalidData, "Unknown control message tag"};
constexpr Error UNKNOWN_INTERFACE_TYPE{ErrorKind::InvalidData, "Unknown interface type"};
constexpr Error UNKNOWN_MODE{ErrorKind::InvalidData, "Unknown bonding mode"};
constexpr Error NAME_NOT_UTF8{ErrorKind::InvalidData, "Interface name is not valid UTF-8"};
constexpr Error OUT_TOO_SMALL{ErrorKind::InvalidInput, "Buffer too small for control message"};

// tag + token + id + name length + type + mode, without the name bytes
constexpr std::size_t ANNOUNCE_FIXED_SIZE = 4 + 16 + 2 + 8 + 4 + 4;

std::span<const std::uint8_t> name_bytes(const std::string& name) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

void write_body(byte_io::Writer& w, const ChannelAnnounce& m) noexcept {
    w.bytes(m.session_token);
    w.le(m.channel.id);
    w.le(static_cast<std::uint64_t>(m.channel.name.size()));
    w.bytes(name_bytes(m.channel.name));
    w.le(static_cast<std::uint32_t>(m.channel.interface_type));
    w.le(static_cast<std::uint32_t>(m.mode));
}

void write_body(byte_io::Writer& w, const ChannelAck& m) noexcept { w.le(m.channel_id); }

void write_body(byte_io::Writer& w, const Ping& m) noexcept {
    w.le(m.channel_id);
    w.le(m.timestamp_us);
}

void write_body(byte_io::Writer& w, const Pong& m) noexcept {
    w.le(m.channel_id);
    w.le(m.server_timestamp_us);
    w.le(m.client_timestamp_us);
}

Expected<ControlMessage> read_announce(byte_io::Reader& r) {
    std::span<const std::uint8_t> token;
    ChannelAnnounce m;
    std::uint64_t name_len = 0;
    if (!r.bytes(m.session_token.size(), token) || !r.le(m.channel.id) || !r.le(name_len)) return TRUNCATED;
    // The length comes from the wire: it is checked against the bytes present before anything is sized by it.
    std::span<const std::uint8_t> name;
    if (name_len > r.remaining() || !r.bytes(static_cast<std::size_t>(name_len), name)) return TRUNCATED;
    if (!is_valid_utf8(name)) return NAME_NOT_UTF8;
    std::uint32_t type = 0;
    if (!r.le(type)) return TRUNCATED;
    if (type >= INTERFACE_TYPE_COUNT) return UNKNOWN_INTERFACE_TYPE;
    std::uint32_t mode = 0;
    if (!r.le(mode)) return TRUNCATED;
    if (mode >= BONDING_MODE_COUNT) return UNKNOWN_MODE;

    for (std::size_t i = 0; i < token.size(); ++i) m.session_token[i] = token[i];
    m.channel.name.assign(name.begin(), name.end());
    m.channel.interface_type = static_cast<InterfaceType>(type);
    m.mode = static_cast<BondingMode>(mode);
    return ControlMessage{std::move(m)};
}

Expected<ControlMessage> read_ack(byte_io::Reader& r) {
    ChannelAck m;
    if (!r.le(m.channel_id)) return TRUNCATED;
    return ControlMessage{m};
}

Expected<ControlMessage> read_ping(byte_io::Reader& r) {
    Ping m;
    if (!r.le(m.channel_id) || !r.le(m.timestamp_us)) return TRUNCATED;
    return ControlMessage{m};
}

Expected<ControlMessage> read_pong(byte_io::Reader& r) {
    Pong m;
    if (!r.le(m.channel_id) || !r.le(m.server_timestamp_us) || !r.le(m.client_timestamp_us)) return TRUNCATED;
    return ControlMessage{m};
}

}  // namespace

std::size_t encoded_size(const ControlMessage& message) noexcept {
    return std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ChannelAnnounce>) {
                return ANNOUNCE_FIXED_SIZE + m.channel.name.size();
            } else if constexpr (std::is_same_v<M, ChannelAck>) {
                return 6;
            } else if constexpr (std::is_same_v<M, Ping>) {
                return PING_SIZE;
            } else {
                return PONG_SIZE;
            }
        },
        message);
}

Expected<std::size_t> encode_to(const ControlMessage& message, std::span<std::uint8_t> out) noexcept {
    const std::size_t size = encoded_size(message);
    if (out.size() < size) return OUT_TOO_SMALL;
    byte_io::Writer w(out.data());
    w.le(static_cast<std::uint32_t>(message.index()));
    std::visit([&w](const auto& m) { write_body(w, m); }, message);
    return w.written();
}

std::vector<std::uint8_t> encode(const ControlMessage& message) {
    std::vector<std::uint8_t> bytes(encoded_size(message));
    (void)encode_to(message, bytes);  // sized above, cannot fail
    return bytes;
}

Expected<ControlMessage> decode(std::span<const std::uint8_t> data) {
    byte_io::Reader r(data);
    std::uint32_t tag = 0;
    if (!r.le(tag)) return TRUNCATED;
    if (tag >= TAG_COUNT) return UNKNOWN_TAG;
    switch (tag) {
        case 0: return read_announce(r);
        case 1: return read_ack(r);
        case 2: return read_ping(r);
        default: return read_pong(r);
    }
}

}  // namespace pellora::ostrelwire
