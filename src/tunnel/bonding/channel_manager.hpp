#pragma once

#include "tunnel/bonding/channel.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace pellora::bonding {

// Creation order is the iteration order the scheduler and the status command see; a deque keeps
// every Channel in place as channels are added, so references held under the lock stay valid.
using Channels = std::deque<Channel>;

// All channels of one bonding session. Shared behind the layer's reader-writer lock: the send
// path reads, the interface watcher and the link monitor write.
struct ChannelManager {
    explicit ChannelManager(boost::asio::ip::udp::endpoint aggregator_endpoint)
        : aggregator(std::move(aggregator_endpoint)) {}

    Channels channels;
    boost::asio::ip::udp::endpoint aggregator;
    std::uint16_t next_id = 1;  // ids wrap at 16 bits and are never reused within a session

    Channel* find(std::uint16_t id) noexcept;
    const Channel* find(std::uint16_t id) const noexcept;
    const Channel* find_by_name(std::string_view name) const noexcept;

    // The bookkeeping end of creating a channel, once its socket is bound, pinned and connected:
    // takes the next id, logs the creation and inserts the channel.
    std::uint16_t add_channel(std::string name, const boost::asio::ip::address& ip,
                              std::shared_ptr<DatagramSocket> socket, std::chrono::nanoseconds now);

    static InterfaceType classify_interface(std::string_view name) noexcept;
};

}  // namespace pellora::bonding
