#pragma once

#include "errors/app_error.hpp"
#include "tunnel/liveness.hpp"
#include "tunnel/receive_batch.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace pellora::tunnel {

// The packet loop's network side. Non-blocking; the loop waits for readiness on native_handle().
class TransportLayer {
public:
    virtual ~TransportLayer() = default;
    virtual int native_handle() const = 0;
    virtual void send(std::span<const std::uint8_t> datagram, std::error_code& error) = 0;
    // Bytes received, or 0 with `error` set (would-block when nothing is queued).
    virtual std::size_t recv(std::span<std::uint8_t> buffer, std::error_code& error) = 0;
    // Whatever is queued, up to a batch; 0 with `error` set as for recv. By default the one datagram
    // recv takes, with no source.
    virtual std::size_t recv_batch(ReceiveBatch& batch, std::error_code& error);
    // Why the transport has carried nothing for longer than `limits` allow, asked on every timer
    // tick with the loop's monotonic time; empty while it may still carry traffic.
    virtual std::optional<std::string_view> lasting_failure(std::chrono::nanoseconds now, const LivenessLimits& limits);
};

// One UDP socket bound to an ephemeral port and connected to the relay's WireGuard endpoint.
class DirectTransport final : public TransportLayer {
public:
    // Fails with the Tunnel texts "Failed to bind UDP socket: {}" / "Failed to connect UDP socket: {}".
    static Result<DirectTransport> connect_to(const boost::asio::ip::udp::endpoint& endpoint);

    DirectTransport(DirectTransport&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirectTransport& operator=(DirectTransport&&) = delete;
    DirectTransport(const DirectTransport&) = delete;
    ~DirectTransport() override;

    int native_handle() const override { return fd_; }
    void send(std::span<const std::uint8_t> datagram, std::error_code& error) override;
    std::size_t recv(std::span<std::uint8_t> buffer, std::error_code& error) override;
    std::size_t recv_batch(ReceiveBatch& batch, std::error_code& error) override;

private:
    explicit DirectTransport(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace pellora::tunnel
