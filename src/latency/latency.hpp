#pragma once

#include "runtime/runtime.hpp"
#include "state/records.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// How far each relay is: the time a TCP connection to its WireGuard port takes.
namespace pellora::latency {

inline constexpr std::chrono::seconds connect_deadline{3};
// Probes in flight at once; the rest wait for a free slot.
inline constexpr std::size_t max_probes_in_flight = 32;

// A blocking host-name lookup; empty when the name does not resolve. It runs on a thread of its
// own, because a hung system resolver cannot be cancelled and must not hold up the probe.
using HostLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(const std::string& host, std::uint16_t port)>;

// getaddrinfo(3).
std::vector<boost::asio::ip::tcp::endpoint> system_host_lookup(const std::string& host, std::uint16_t port);

// Whole milliseconds from before resolving `address` until the connection stands; nothing when no
// connection is made within the deadline (resolution included). No byte is sent.
runtime::Task<std::optional<std::uint64_t>> measure_latency(std::string address, std::int32_t port,
                                                            HostLookup lookup = system_host_lookup);

// The relays that answered, fastest first, equal times in list order.
runtime::Task<std::vector<ServerLatency>> ping_all_servers(std::vector<RelayServer> servers,
                                                           HostLookup lookup = system_host_lookup);

}  // namespace pellora::latency
