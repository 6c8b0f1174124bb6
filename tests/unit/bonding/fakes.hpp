#pragma once

#include "tunnel/bonding/channel_manager.hpp"
#include "tunnel/bonding/clock.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pellora::bonding::testing {

using namespace std::chrono_literals;

// Both clocks move together; the wall clock starts at an even second well past the epoch.
struct FakeClock final : Clock {
    std::chrono::nanoseconds monotonic{1'000'000'000};
    std::chrono::nanoseconds wall{std::chrono::seconds(1'700'000'000)};

    std::chrono::nanoseconds now() const override { return monotonic; }
    std::chrono::nanoseconds wall_now() const override { return wall; }
    void advance(std::chrono::nanoseconds d) {
        monotonic += d;
        wall += d;
    }
};

struct RecordingSocket final : DatagramSocket {
    bool accept = true;
    std::vector<std::vector<std::uint8_t>> sent;

    bool send(std::span<const std::uint8_t> datagram) noexcept override {
        sent.emplace_back(datagram.begin(), datagram.end());
        return accept;
    }
};

inline ChannelManager make_manager() {
    return ChannelManager(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 51830));
}

// Adds a channel on its own recording socket and returns it.
inline Channel& add(ChannelManager& manager, std::string name, const FakeClock& clock,
                    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>()) {
    const std::uint16_t id =
        manager.add_channel(std::move(name), boost::asio::ip::make_address("10.0.0.2"), std::move(socket), clock.now());
    return *manager.find(id);
}

}  // namespace pellora::bonding::testing
