#pragma once

#include "tunnel/bonding/channel_manager.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pellora::bonding {

// The channels of one bonding session, shared by the bonding I/O thread, the packet loop's sender
// and the bonding commands. The mutex is held only for short copies and updates, never across I/O;
// every change bumps `generation`, so the sender re-copies only what changed.
struct ChannelRegistry {
    explicit ChannelRegistry(boost::asio::ip::udp::endpoint aggregator) : manager(std::move(aggregator)) {}

    void changed() noexcept { generation.fetch_add(1, std::memory_order_release); }

    mutable std::mutex mutex;
    ChannelManager manager;
    std::atomic<std::uint64_t> generation{0};
};

}  // namespace pellora::bonding
