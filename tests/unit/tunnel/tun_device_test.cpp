#include "tunnel/tun_device.hpp"

#include "logging/log.hpp"
#include "private_namespaces.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace pellora::tunnel {
namespace {

using testing_support::in_private_namespaces;
namespace ip = boost::asio::ip;

struct InterfaceFacts {
    bool exists = false;
    std::string address, netmask;
    int mtu = 0;
    bool up = false;
};

InterfaceFacts interface_facts(const char* name) {
    InterfaceFacts facts;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    auto text = [](const sockaddr& a) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof(buf));
        return std::string(buf);
    };
    if (::ioctl(s, SIOCGIFFLAGS, &r) == 0) {
        facts.exists = true;
        facts.up = (r.ifr_flags & IFF_UP) != 0;
        if (::ioctl(s, SIOCGIFADDR, &r) == 0) facts.address = text(r.ifr_addr);
        if (::ioctl(s, SIOCGIFNETMASK, &r) == 0) facts.netmask = text(r.ifr_netmask);
        if (::ioctl(s, SIOCGIFMTU, &r) == 0) facts.mtu = r.ifr_mtu;
    }
    ::close(s);
    return facts;
}

TEST(TunDevice, CreatesConfiguredInterfaceAndRemovesItOnClose) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        {
            auto device = create_tun_device(ip::make_address_v4("10.64.0.7"), 1420);
            if (!device) return "create failed: " + device.error().message();
            const auto facts = interface_facts("pellora0");
            if (!facts.exists || !facts.up) return "pellora0 missing or down";
            if (facts.address != "10.64.0.7") return "address " + facts.address;
            if (facts.netmask != "255.255.255.255") return "netmask " + facts.netmask;
            if (facts.mtu != 1420) return "mtu " + std::to_string(facts.mtu);
            if (::fcntl(device->native_handle(), F_GETFD) != FD_CLOEXEC) return "descriptor not close-on-exec";
        }
        if (interface_facts("pellora0").exists) return "pellora0 outlived its device";
        return "";
    }));
}

TEST(TunDevice, TakenNameFailsWithPrefixedTextAndOneWarning) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        auto first = create_tun_device(ip::make_address_v4("10.64.0.7"), 1404);
        if (!first) return "first create failed";
        logging::CaptureSink sink;
        auto second = create_tun_device(ip::make_address_v4("10.64.0.8"), 1404);
        if (second) return "second device on a taken name";
        const std::string text = second.error().message();
        if (text.rfind("Tunnel error: Failed to create TUN device: TUNSETIFF: ", 0) != 0) return "text: " + text;
        if (sink.with_message("First TUN creation attempt failed, cleaning up stale adapters").size() != 1) {
            return "expected exactly one warning";
        }
        if (interface_facts("pellora0").address != "10.64.0.7") return "the first device was disturbed";
        return "";
    }));
}

TEST(TunDevice, ReadsWhatTheKernelRoutesIntoItAndWritesBack) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        auto device = TunDevice::open("pellora0", ip::make_address_v4("10.64.0.7"), 1420);
        if (!device) return "create failed: " + device.error().message();
        std::array<std::uint8_t, 2048> buffer{};
        std::error_code error;
        // Non-blocking: once whatever the kernel queued on its own is drained, a read says would-block.
        bool would_block = false;
        for (int i = 0; i < 64 && !would_block; ++i) {
            would_block = device->read(buffer, error) == 0 && error == std::errc::resource_unavailable_try_again;
        }
        if (!would_block) return "an idle device must report would-block";
        if (std::system("ip route add 10.99.0.0/24 dev pellora0") != 0) return "ip route add failed";
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.99.0.5", &to.sin_addr);
        const char payload[] = "hello";
        ::sendto(udp, payload, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        ::close(udp);
        // The kernel may queue IPv6 router solicitations first; wait for our datagram.
        std::size_t n = 0;
        for (int tries = 0; tries < 400; ++tries) {
            n = device->read(buffer, error);
            if (n > 0 && (buffer[0] >> 4) == 4) break;
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (n != 20 + 8 + 5) return "read " + std::to_string(n) + " bytes";
        if ((buffer[0] >> 4) != 4 || buffer[9] != 17) return "not an IPv4/UDP packet";
        device->write(std::span(buffer).first(n), error);
        if (error) return "write failed: " + error.message();
        return "";
    }));
}

}  // namespace
}  // namespace pellora::tunnel
