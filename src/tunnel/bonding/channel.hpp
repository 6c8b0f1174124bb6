#pragma once

#include "ostrelwire/control.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pellora::bonding {

using InterfaceType = ostrelwire::InterfaceType;
using BondingMode = ostrelwire::BondingMode;

enum class ChannelState : std::uint8_t { Initializing = 0, Active = 1, Degraded = 2, Failed = 3, Disabled = 4 };

// Text forms toward the user interface.
std::string_view to_string(ChannelState state) noexcept;
std::string_view to_string(InterfaceType type) noexcept;

inline bool is_usable(ChannelState state) noexcept { return state < ChannelState::Degraded; }

// The sending side of a channel's UDP socket: non-blocking, bound to one interface and connected
// to the aggregator. The live layer implements it over a real socket; tests over a recorder.
class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // False when the datagram did not go out; callers ignore it, the link monitor notices.
    virtual bool send(std::span<const std::uint8_t> datagram) noexcept = 0;
};

// One path to the aggregator. Guarded by the channel manager's reader-writer lock, except
// bytes_sent, which senders add to under the read lock.
struct Channel {
    Channel(std::uint16_t channel_id, std::string interface_name, InterfaceType type,
            std::shared_ptr<DatagramSocket> channel_socket, std::chrono::nanoseconds created_at)
        : name(std::move(interface_name)),
          rate_window_start(created_at),
          socket(std::move(channel_socket)),
          id(channel_id),
          interface_type(type) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::string name;
    std::chrono::nanoseconds rate_window_start;  // monotonic
    std::shared_ptr<DatagramSocket> socket;
    std::uint64_t tx_bps = 0;
    std::uint32_t srtt_us = 100'000;
    std::uint32_t rttvar_us = 0;
    float loss = 0.0f;
    mutable std::atomic<std::uint64_t> bytes_sent{0};
    std::uint32_t pings_outstanding = 0;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t consecutive_successes = 0;
    std::uint16_t id;
    InterfaceType interface_type;
    ChannelState state = ChannelState::Initializing;

    bool usable() const noexcept { return is_usable(state); }
    void count_sent(std::uint64_t bytes) const noexcept { bytes_sent.fetch_add(bytes, std::memory_order_relaxed); }
};

}  // namespace pellora::bonding
