#pragma once

#include "tunnel/bonding/channel.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pellora::bonding {

// One channel's UDP socket: non-blocking, bound to the interface's address, pinned to the device
// and connected to the aggregator. Closed when the last share goes.
class ChannelSocket final : public DatagramSocket {
public:
    // The creation steps of a channel; the error text of the step that failed.
    static std::shared_ptr<ChannelSocket> open(const std::string& interface_name,
                                               const boost::asio::ip::address_v4& ip,
                                               const boost::asio::ip::udp::endpoint& aggregator, std::string& error);
    ~ChannelSocket() override;
    ChannelSocket(const ChannelSocket&) = delete;
    ChannelSocket& operator=(const ChannelSocket&) = delete;

    bool send(std::span<const std::uint8_t> datagram) noexcept override;
    int native_handle() const noexcept { return fd_; }

private:
    explicit ChannelSocket(int fd) : fd_(fd) {}
    int fd_;
};

// Sets SO_BINDTODEVICE, so the kernel routes the socket out of that interface and never into the
// tunnel's own routes.
bool bind_to_device(int fd, const std::string& interface_name, std::string& error);

// An interface that may carry a channel, as the system lists it (one entry per address).
struct InterfaceEntry {
    std::string name;
    boost::asio::ip::address address;
    unsigned index = 0;
};

// The system's interface addresses minus loopback and tunnel adapters; empty when unreadable.
std::vector<InterfaceEntry> discover_interfaces();
bool is_channel_candidate(const std::string& name, const boost::asio::ip::address& address);

}  // namespace pellora::bonding
