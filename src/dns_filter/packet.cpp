#include "dns_filter/packet.hpp"

#include <algorithm>
#include <array>

namespace pellora::dns_filter {
namespace {

constexpr std::size_t udp_header_size = 8;
constexpr std::size_t dns_header_size = 12;
constexpr std::size_t max_labels = 128;
constexpr std::uint8_t protocol_udp = 17;

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void write_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xff);
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        constexpr std::array<std::uint32_t, 4> min_for_length{0, 0x80, 0x800, 0x10000};
        if (cp < min_for_length[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

char ascii_lower(std::uint8_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += read_u16(bytes, i);
    if (bytes.size() % 2 == 1) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::optional<std::span<const std::uint8_t>> dns_query_payload(std::span<const std::uint8_t> packet) {
    if (packet.size() < 40 || (packet[0] >> 4) != 4) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (header < 20 || packet[9] != protocol_udp) return std::nullopt;
    // A fragment's payload is not a whole DNS message: let it through untouched.
    const std::uint16_t flags_fragment = read_u16(packet, 6);
    if ((flags_fragment & 0x2000) != 0 || (flags_fragment & 0x1fff) != 0) return std::nullopt;
    if (packet.size() < header + udp_header_size + 1) return std::nullopt;
    if (read_u16(packet, header + 2) != 53) return std::nullopt;
    return packet.subspan(header + udp_header_size);
}

std::optional<DnsQuery> parse_dns_query(std::span<const std::uint8_t> payload) {
    if (payload.size() < dns_header_size) return std::nullopt;
    if ((payload[2] & 0x80) != 0 || read_u16(payload, 4) != 1) return std::nullopt;

    DnsQuery query;
    std::size_t at = dns_header_size;
    std::size_t labels = 0;
    while (true) {
        if (at >= payload.size()) return std::nullopt;
        const std::uint8_t length = payload[at++];
        if (length == 0) break;
        if (length >= 192) return std::nullopt;  // compression pointers are not followed
        if (at + length > payload.size()) return std::nullopt;
        if (++labels > max_labels) return std::nullopt;
        const auto label = payload.subspan(at, length);
        if (!valid_utf8(label)) return std::nullopt;
        if (!query.domain.empty()) query.domain += '.';
        std::transform(label.begin(), label.end(), std::back_inserter(query.domain), ascii_lower);
        at += length;
    }
    if (labels == 0 || at + 4 > payload.size()) return std::nullopt;
    query.qtype = read_u16(payload, at);
    query.id = read_u16(payload, 0);
    query.question.assign(payload.begin() + dns_header_size, payload.begin() + static_cast<std::ptrdiff_t>(at + 4));
    return query;
}

std::vector<std::uint8_t> synthesize_blocked_response(const DnsQuery& query) {
    const bool answerable = query.qtype == dns_type_a || query.qtype == dns_type_aaaa;
    std::vector<std::uint8_t> out;
    out.reserve(dns_header_size + query.question.size() + 28);
    append_u16(out, query.id);
    append_u16(out, answerable ? 0x8180 : 0x8183);
    append_u16(out, 1);
    append_u16(out, answerable ? 1 : 0);
    append_u16(out, 0);
    append_u16(out, 0);
    out.insert(out.end(), query.question.begin(), query.question.end());
    if (!answerable) return out;

    append_u16(out, 0xc00c);
    append_u16(out, query.qtype);
    append_u16(out, 1);
    out.insert(out.end(), {0, 0, 0, 60});
    const std::size_t address_size = query.qtype == dns_type_a ? 4 : 16;
    append_u16(out, static_cast<std::uint16_t>(address_size));
    out.insert(out.end(), address_size, 0);
    return out;
}

std::optional<std::vector<std::uint8_t>> wrap_dns_response_in_ip(std::span<const std::uint8_t> query_packet,
                                                                 std::span<const std::uint8_t> message) {
    if (query_packet.size() < 28) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(query_packet[0] & 0x0f) * 4;
    if (query_packet.size() < header + udp_header_size) return std::nullopt;
    const std::size_t total = header + udp_header_size + message.size();
    if (total > 0xffff) return std::nullopt;

    std::vector<std::uint8_t> out(total);
    std::span<std::uint8_t> reply(out);
    std::copy_n(query_packet.begin(), header, reply.begin());
    write_u16(reply, 2, static_cast<std::uint16_t>(total));
    std::copy_n(query_packet.begin() + 16, 4, reply.begin() + 12);  // source = query's destination
    std::copy_n(query_packet.begin() + 12, 4, reply.begin() + 16);
    reply[8] = 64;
    write_u16(reply, 10, 0);
    write_u16(reply, 10, internet_checksum(reply.first(header)));

    const auto udp = reply.subspan(header);
    write_u16(udp, 0, read_u16(query_packet, header + 2));
    write_u16(udp, 2, read_u16(query_packet, header));
    write_u16(udp, 4, static_cast<std::uint16_t>(message.size() + udp_header_size));
    write_u16(udp, 6, 0);
    std::copy(message.begin(), message.end(), udp.begin() + udp_header_size);
    return out;
}

}  // namespace pellora::dns_filter
