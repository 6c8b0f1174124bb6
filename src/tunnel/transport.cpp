#include "tunnel/transport.hpp"

#include "tunnel/socket_mark.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::tunnel {
namespace {

// Bursts from the relay outrun the default receive buffer and are dropped before the loop wakes;
// as root the limit in net.core.rmem_max does not apply to the FORCE variants.
constexpr int socket_buffer_bytes = 4 << 20;

void enlarge_buffers(int fd) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &socket_buffer_bytes, sizeof(socket_buffer_bytes)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer_bytes, sizeof(socket_buffer_bytes));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &socket_buffer_bytes, sizeof(socket_buffer_bytes)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer_bytes, sizeof(socket_buffer_bytes));
    }
}

}  // namespace

std::size_t TransportLayer::recv_batch(ReceiveBatch& batch, std::error_code& error) {
    const std::size_t n = recv(batch.single_slot(), error);
    if (error) return 0;
    batch.set_single(n);
    return 1;
}

// One socket to the relay: whether it carries anything is the relay's answers to tell.
std::optional<std::string_view> TransportLayer::lasting_failure(std::chrono::nanoseconds, const LivenessLimits&) {
    return std::nullopt;
}

Result<DirectTransport> DirectTransport::connect_to(const boost::asio::ip::udp::endpoint& endpoint) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return AppError::tunnel("Failed to bind UDP socket: " + reason);
    }
    DirectTransport transport(fd);
    enlarge_buffers(fd);
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &kTunnelSocketMark, sizeof(kTunnelSocketMark));
    // The socket is IPv4, as the relay's address is in practice; an IPv6 endpoint fails here.
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        return AppError::tunnel(std::string("Failed to connect UDP socket: ") + std::strerror(errno));
    }
    return transport;
}

DirectTransport::~DirectTransport() {
    if (fd_ >= 0) ::close(fd_);
}

void DirectTransport::send(std::span<const std::uint8_t> datagram, std::error_code& error) {
    if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
        error.assign(errno, std::generic_category());
    } else {
        error.clear();
    }
}

std::size_t DirectTransport::recv(std::span<std::uint8_t> buffer, std::error_code& error) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
        error.assign(errno, std::generic_category());
        return 0;
    }
    error.clear();
    return static_cast<std::size_t>(n);
}

std::size_t DirectTransport::recv_batch(ReceiveBatch& batch, std::error_code& error) {
    return batch.receive_from(fd_, error);
}

}  // namespace pellora::tunnel
