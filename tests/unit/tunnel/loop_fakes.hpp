#pragma once

// Stand-ins for the packet loop's device and transport, for tests that run the real loop.

#include "tunnel/transport.hpp"
#include "tunnel/tun_device.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

namespace pellora::tunnel {

// A transport over one end of a socket pair that the test writes into. It can fail its first
// receive calls (leaving the datagram queued) and every send after the first one, the start-up
// handshake, which the loop needs to come up.
struct TransportScript {
    int failing_receives = 0;
    bool failing_sends = false;
    std::atomic<int> datagrams_read{0};
};

class SocketPairTransport final : public TransportLayer {
public:
    SocketPairTransport(int fd, std::shared_ptr<TransportScript> script) : fd_(fd), script_(std::move(script)) {}
    ~SocketPairTransport() override { ::close(fd_); }
    int native_handle() const override { return fd_; }
    void send(std::span<const std::uint8_t>, std::error_code& error) override {
        if (script_->failing_sends && sends_++ > 0) error = std::make_error_code(std::errc::no_buffer_space);
    }
    std::size_t recv(std::span<std::uint8_t> buffer, std::error_code& error) override {
        if (script_->failing_receives > 0) {
            --script_->failing_receives;
            ++script_->datagrams_read;
            error = std::make_error_code(std::errc::connection_refused);
            return 0;
        }
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            error = std::error_code(errno, std::generic_category());
            return 0;
        }
        ++script_->datagrams_read;
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
    std::shared_ptr<TransportScript> script_;
    int sends_ = 0;
};

// A device that never has a packet to read. `on_close` runs as it is destroyed, as a real device's
// close may take a while.
class SilentTun final : public TunReadWrite {
public:
    explicit SilentTun(std::function<void()> on_close = {})
        : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), on_close_(std::move(on_close)) {}
    ~SilentTun() override {
        ::close(fd_);
        if (on_close_) on_close_();
    }
    int native_handle() const override { return fd_; }
    std::size_t read(std::span<std::uint8_t>, std::error_code& error) override {
        error = std::make_error_code(std::errc::resource_unavailable_try_again);
        return 0;
    }
    void write(std::span<const std::uint8_t>, std::error_code&) override {}

private:
    int fd_;
    std::function<void()> on_close_;
};

}  // namespace pellora::tunnel
