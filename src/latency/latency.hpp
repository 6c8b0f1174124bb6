#pragma once

#include "runtime/runtime.hpp"
#include "state/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How far each relay is: the time a TCP connection to its WireGuard port takes.
namespace pellora::latency {

inline constexpr std::chrono::seconds connect_deadline{3};

// Whole milliseconds from before resolving `address` until the connection stands; nothing when no
// connection is made within the deadline (resolution included). No byte is sent.
runtime::Task<std::optional<std::uint64_t>> measure_latency(std::string address, std::int32_t port);

// Probes every relay at once; the relays that answered, fastest first, equal times in list order.
runtime::Task<std::vector<ServerLatency>> ping_all_servers(std::vector<RelayServer> servers);

}  // namespace pellora::latency
