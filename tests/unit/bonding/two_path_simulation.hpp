#pragma once

#include "tunnel/bonding/channel.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A deterministic model of Speed bonding over two paths of unequal capacity, driven by the real
// Channel records, link monitor and scheduler on a fake clock.
//
// Each path is a FIFO drained at its capacity, holding at most QUEUE_LIMIT_BYTES of data; its
// round-trip time is its base RTT plus the time a datagram waits in that queue. The sender is
// greedy and blocks while the path its datagram was given to is full, as a sender behind a full
// socket buffer does. A scheduler that ignores the paths' rates therefore runs at twice the slow
// path's rate, whatever the fast one could carry.
namespace pellora::bonding::simulation {

enum class Credit {
    Literal,  // deficit credited with the weight in bit/s against a quantum in bits
    Scaled,   // deficit credited with the quantum scaled by the weight's share of the largest
};

struct PathSpec {
    std::string name;
    double capacity_bps;
    std::chrono::microseconds base_rtt;
};

struct PathOutcome {
    std::string name;
    double capacity_mbps;
    double share;  // of the datagrams scheduled after the warm-up
    double delivered_mbps;
    std::uint32_t srtt_us;
    float loss;
    ChannelState state;
};

struct Outcome {
    std::vector<PathOutcome> paths;
    double aggregate_mbps;
    double capacity_mbps;
};

inline constexpr std::size_t DATAGRAM_LEN = 1400;
inline constexpr std::size_t QUEUE_LIMIT_BYTES = 64 * 1024;

std::vector<PathSpec> fifty_and_five();

// Measures from `warm_up` to `duration`.
Outcome run(Credit credit, const std::vector<PathSpec>& paths = fifty_and_five(),
            std::chrono::seconds duration = std::chrono::seconds(60),
            std::chrono::seconds warm_up = std::chrono::seconds(20));

}  // namespace pellora::bonding::simulation
