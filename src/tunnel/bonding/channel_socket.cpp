#include "tunnel/bonding/channel_socket.hpp"

#include "logging/log.hpp"
#include "tunnel/socket_mark.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace pellora::bonding {
namespace {

const logging::Logger log{"tunnel::bonding::channel_manager"};

// Bursts from the aggregator outrun the default receive buffer before the I/O thread wakes.
constexpr int socket_buffer_bytes = 2 << 20;

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

void enlarge_buffers(int fd) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &socket_buffer_bytes, sizeof(socket_buffer_bytes)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer_bytes, sizeof(socket_buffer_bytes));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &socket_buffer_bytes, sizeof(socket_buffer_bytes)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer_bytes, sizeof(socket_buffer_bytes));
    }
}

}  // namespace

bool bind_to_device(int fd, const std::string& interface_name, std::string& error) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface_name.c_str(),
                     static_cast<socklen_t>(interface_name.size())) != 0) {
        error = std::strerror(errno);
        return false;
    }
    log.debug("Linux: SO_BINDTODEVICE applied", {{"interface", interface_name}});
    return true;
}

std::shared_ptr<ChannelSocket> ChannelSocket::open(const std::string& interface_name,
                                                   const boost::asio::ip::address_v4& ip,
                                                   const boost::asio::ip::udp::endpoint& aggregator,
                                                   std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<ChannelSocket> socket(new ChannelSocket(fd));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    enlarge_buffers(fd);
    // Unmarked, a channel to an aggregator on port 443 would fall to the ad blocker's QUIC drop.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &tunnel::kTunnelSocketMark, sizeof(tunnel::kTunnelSocketMark)) != 0) {
        error = std::string("SO_MARK: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(ip.to_uint());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (!bind_to_device(fd, interface_name, error)) return nullptr;
    if (::connect(fd, aggregator.data(), static_cast<socklen_t>(aggregator.size())) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return socket;
}

ChannelSocket::~ChannelSocket() { ::close(fd_); }

bool ChannelSocket::send(std::span<const std::uint8_t> datagram) noexcept {
    return ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

bool is_channel_candidate(const std::string& name, const boost::asio::ip::address& address) {
    if (address.is_v4() ? address.to_v4().to_bytes()[0] == 127 : address.to_v6().is_loopback()) return false;
    const std::string lower = lower_case(name);
    return !name.starts_with("utun") && name != "pellora0" && !lower.starts_with("tun") && !name.starts_with("wg") &&
           lower.find("wintun") == std::string::npos;
}

std::vector<InterfaceEntry> discover_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr) continue;
        boost::asio::ip::address address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            address = boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
            address = boost::asio::ip::address_v6(bytes, v6->sin6_scope_id);
        } else {
            continue;
        }
        if (!is_channel_candidate(entry->ifa_name, address)) continue;
        entries.push_back({entry->ifa_name, address, ::if_nametoindex(entry->ifa_name)});
    }
    ::freeifaddrs(list);
    return entries;
}

}  // namespace pellora::bonding
