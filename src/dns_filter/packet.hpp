#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// DNS query parsing and the locally synthesized answers for blocked names (IPv4/UDP only).
namespace pellora::dns_filter {

struct DnsQuery {
    std::string domain;             // labels joined with ".", lower-cased
    std::vector<std::uint8_t> question;  // encoded name with its zero byte, QTYPE and QCLASS
    std::uint16_t id = 0;
    std::uint16_t qtype = 0;
};

inline constexpr std::uint16_t dns_type_a = 1;
inline constexpr std::uint16_t dns_type_aaaa = 28;

// The UDP payload of an IPv4 packet to port 53, or nothing when the packet is anything else.
std::optional<std::span<const std::uint8_t>> dns_query_payload(std::span<const std::uint8_t> ip_packet);

std::optional<DnsQuery> parse_dns_query(std::span<const std::uint8_t> payload);

// A = 0.0.0.0 / AAAA = :: with TTL 60; other types get an empty name-error answer.
std::vector<std::uint8_t> synthesize_blocked_response(const DnsQuery& query);

// The answer in an IPv4/UDP packet going back to the query's sender, header options kept.
std::optional<std::vector<std::uint8_t>> wrap_dns_response_in_ip(std::span<const std::uint8_t> query_packet,
                                                                 std::span<const std::uint8_t> message);

// RFC 791 header checksum.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

}  // namespace pellora::dns_filter
