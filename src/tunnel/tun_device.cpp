#include "tunnel/tun_device.hpp"

#include "logging/log.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::tunnel {
namespace {

const logging::Logger log{"tunnel"};

std::string system_error_text(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void set_ipv4(sockaddr& target, boost::asio::ip::address_v4 address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address.to_uint());
    std::memcpy(&target, &in, sizeof(in));
}

// Address, netmask, MTU and up, through an ordinary socket's interface ioctls.
Result<void> configure_interface(const std::string& name, boost::asio::ip::address_v4 address, std::uint16_t mtu) {
    FdGuard control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (control.get() < 0) return AppError::other(system_error_text("socket"));

    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    set_ipv4(request.ifr_addr, address);
    if (::ioctl(control.get(), SIOCSIFADDR, &request) < 0) return AppError::other(system_error_text("SIOCSIFADDR"));
    set_ipv4(request.ifr_netmask, boost::asio::ip::address_v4::broadcast());
    if (::ioctl(control.get(), SIOCSIFNETMASK, &request) < 0) {
        return AppError::other(system_error_text("SIOCSIFNETMASK"));
    }
    request.ifr_mtu = mtu;
    if (::ioctl(control.get(), SIOCSIFMTU, &request) < 0) return AppError::other(system_error_text("SIOCSIFMTU"));
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) < 0) return AppError::other(system_error_text("SIOCGIFFLAGS"));
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) < 0) return AppError::other(system_error_text("SIOCSIFFLAGS"));
    return {};
}

}  // namespace

Result<TunDevice> TunDevice::open(const std::string& name, boost::asio::ip::address_v4 address, std::uint16_t mtu) {
    if (name.empty() || name.size() >= IFNAMSIZ) return AppError::other("invalid interface name");
    FdGuard fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return AppError::other(system_error_text("open /dev/net/tun"));

    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &request) < 0) return AppError::other(system_error_text("TUNSETIFF"));

    // From here the interface exists; closing the descriptor on any failure removes it again.
    TunDevice device(fd.release(), request.ifr_name);
    if (auto configured = configure_interface(device.name_, address, mtu); !configured) return configured.error();
    return device;
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::size_t TunDevice::read(std::span<std::uint8_t> buffer, std::error_code& error) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
        error.assign(errno, std::generic_category());
        return 0;
    }
    error.clear();
    return static_cast<std::size_t>(n);
}

void TunDevice::write(std::span<const std::uint8_t> packet, std::error_code& error) {
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n < 0) {
        error.assign(errno, std::generic_category());
    } else if (n == 0 && !packet.empty()) {
        error = std::make_error_code(std::errc::io_error);  // a write that made no progress
    } else {
        error.clear();
    }
}

Result<TunDevice> create_tun_device(boost::asio::ip::address_v4 address, std::uint16_t mtu) {
    auto device = TunDevice::open(tun_interface_name, address, mtu);
    if (!device) {
        const std::string text = device.error().message();
        log.warn("First TUN creation attempt failed, cleaning up stale adapters", {{"error", text}});
        return AppError::tunnel(fmt::format("Failed to create TUN device: {}", text));
    }
    log.info("TUN device created", {{"assigned_ip", address.to_string()}});
    return device;
}

}  // namespace pellora::tunnel
