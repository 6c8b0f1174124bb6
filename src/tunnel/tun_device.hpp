#pragma once

#include "errors/app_error.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace pellora::tunnel {

inline constexpr const char* tun_interface_name = "pellora0";

// What the packet loop needs of a TUN device. Non-blocking: readiness comes from the loop's epoll.
class TunReadWrite {
public:
    virtual ~TunReadWrite() = default;
    virtual int native_handle() const = 0;
    // Bytes read, or 0 with `error` set (std::errc::resource_unavailable_try_again when nothing is queued).
    virtual std::size_t read(std::span<std::uint8_t> buffer, std::error_code& error) = 0;
    virtual void write(std::span<const std::uint8_t> packet, std::error_code& error) = 0;
};

// The one owner of the open device: closing it makes the kernel remove the interface and its routes.
class TunDevice final : public TunReadWrite {
public:
    // The device error alone, without the "Failed to create TUN device" prefix.
    static Result<TunDevice> open(const std::string& name, boost::asio::ip::address_v4 address, std::uint16_t mtu);

    TunDevice(TunDevice&& other) noexcept;
    TunDevice& operator=(TunDevice&& other) noexcept;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    ~TunDevice() override;

    int native_handle() const override { return fd_; }
    std::size_t read(std::span<std::uint8_t> buffer, std::error_code& error) override;
    void write(std::span<const std::uint8_t> packet, std::error_code& error) override;
    const std::string& name() const { return name_; }

private:
    TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    void close() noexcept;

    int fd_ = -1;
    std::string name_;
};

// "pellora0" with the address, a /32 netmask and the MTU, up; logs and words failures for the manager.
Result<TunDevice> create_tun_device(boost::asio::ip::address_v4 address, std::uint16_t mtu);

}  // namespace pellora::tunnel
