#include "tunnel/tunnel_manager.hpp"

#include "logging/log.hpp"
#include "private_namespaces.hpp"
#include "tunnel/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pellora::tunnel {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using testing_support::in_private_namespaces;

bool interface_exists(const char* name) { return ::if_nametoindex(name) != 0; }

// In the child: stub resolvectl/systemctl first on PATH (the host's resolver is never asked), a
// private resolv.conf, and a UDP socket on loopback standing in for the relay.
struct Bench {
    fs::path dir = fs::temp_directory_path() / ("pellora-tm-" + std::to_string(::getpid()));
    int relay_fd = -1;
    std::uint16_t relay_port = 0;

    Bench() {
        fs::create_directories(dir / "bin");
        for (const char* name : {"resolvectl", "systemctl"}) {
            std::ofstream(dir / "bin" / name) << "#!/bin/sh\nexit 0\n";
            fs::permissions(dir / "bin" / name, fs::perms::owner_all);
        }
        const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
        (void)std::system("ip link set lo up");
        relay_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(relay_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(relay_fd, reinterpret_cast<sockaddr*>(&a), &len);
        relay_port = ntohs(a.sin_port);
    }
    ~Bench() {
        ::close(relay_fd);
        fs::remove_all(dir);
    }

    NetworkConfigurator network() const { return NetworkConfigurator({dir / "resolv.conf", dir / "state" / "saved"}); }

    TunnelConfig config() const {
        TunnelConfig c;
        c.private_key = wireguard::crypto::x25519_generate_private();
        wireguard::crypto::x25519_public_key(wireguard::crypto::x25519_generate_private(), c.peer_public_key);
        c.endpoint = ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), relay_port);
        c.dns = {"10.0.0.1"};
        c.assigned_ip = ip::make_address_v4("10.64.0.2");
        return c;
    }
};

TEST(TunnelManager, ConnectDisconnectAndTheStateErrors) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        Bench bench;
        runtime::Runtime rt(2);
        TunnelManager manager(bench.network());
        logging::CaptureSink sink;

        if (auto idle = rt.block_on(manager.disconnect()); idle || idle.error().message() != "Not connected") {
            return "idle disconnect";
        }
        if (auto up = rt.block_on(manager.connect(bench.config())); !up) return "connect: " + up.error().message();
        if (!manager.is_connected() || !manager.loop_running() || !interface_exists("pellora0")) return "not up";
        const auto fresh = manager.get_stats();
        if (fresh.bytes_tx != 0 || fresh.bytes_rx != 0 || fresh.duration_secs != 0 || !fresh.connected_since) {
            return "fresh stats";
        }
        // The loop sent the handshake initiation to our stand-in relay: 148 bytes of type 1.
        std::uint8_t datagram[256];
        const ssize_t got = ::recv(bench.relay_fd, datagram, sizeof(datagram), 0);
        if (got != 148 || datagram[0] != 1) return "no handshake initiation on the wire";

        const std::size_t lines_before = sink.records().size();
        auto again = rt.block_on(manager.connect(bench.config()));
        if (again || again.error().message() != "Already connected") return "second connect";
        if (sink.records().size() != lines_before) return "a refused connect logged something";

        if (!rt.block_on(manager.disconnect())) return "disconnect failed";
        for (int i = 0; i < 200 && interface_exists("pellora0"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (interface_exists("pellora0")) return "pellora0 outlived disconnect";
        if (manager.is_connected()) return "still connected";
        for (const char* line : {"Starting WireGuard tunnel", "TUN device created", "WireGuard tunnel established",
                                 "Disconnecting WireGuard tunnel", "Tunnel shutdown signal received",
                                 "Tunnel loop exited", "WireGuard tunnel disconnected"}) {
            if (sink.with_message(line).size() != 1) return std::string("log line: ") + line;
        }
        // Reconnect right away: the previous loop has let go of pellora0.
        if (auto up = rt.block_on(manager.connect(bench.config())); !up) return "reconnect: " + up.error().message();
        (void)rt.block_on(manager.disconnect());
        return "";
    }));
}

TEST(TunnelManager, BondingModeNamesAreCheckedAfterTheDeviceAndTheDeviceGoesAgain) {
    struct Case { const char* mode; std::string error; };
    const Case cases[] = {
        {"speed", "Tunnel error: Invalid bonding mode"},
        {"Fastest", "Tunnel error: Invalid bonding mode"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            Bench bench;
            runtime::Runtime rt(2);
            TunnelManager manager(bench.network());
            logging::CaptureSink sink;
            auto config = bench.config();
            config.bonding_mode = c.mode;
            auto result = rt.block_on(manager.connect(std::move(config)));
            if (result || result.error().message() != c.error) return "unexpected outcome";
            if (sink.with_message("TUN device created").size() != 1) return "the device was not created first";
            if (interface_exists("pellora0")) return "pellora0 left behind";
            if (manager.is_connected()) return "connected after failure";
            return "";
        })) << c.mode;
    }
}

TEST(TunnelManager, FailuresWithoutIpOrResolvConfStillConnect) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        Bench bench;
        // Only the failing stubs on PATH: no `ip`, and a resolvectl that fails.
        std::ofstream(bench.dir / "bin" / "resolvectl") << "#!/bin/sh\nexit 1\n";
        ::setenv("PATH", (bench.dir / "bin").c_str(), 1);
        runtime::Runtime rt(2);
        TunnelManager manager(NetworkConfigurator({bench.dir / "missing-dir" / "resolv.conf", bench.dir / "saved"}));
        logging::CaptureSink sink;
        if (!rt.block_on(manager.connect(bench.config()))) return "connect failed";
        const auto dns = sink.with_message("Failed to set DNS servers");
        const auto routes = sink.with_message("Failed to set VPN routes");
        (void)rt.block_on(manager.disconnect());
        if (dns.size() != 1 || routes.size() != 1) return "expected both warnings";
        if (routes[0].field("error") != "Program not found: ip") return "routes error: " + routes[0].field("error").value_or("");
        return "";
    }));
}

TEST(TunnelManager, TakenDeviceNameFails) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        Bench bench;
        runtime::Runtime rt(2);
        auto holder = TunDevice::open("pellora0", ip::make_address_v4("10.9.9.9"), 1420);
        if (!holder) return "could not take the name";
        TunnelManager manager(bench.network());
        auto result = rt.block_on(manager.connect(bench.config()));
        if (result) return "connected on a taken name";
        if (result.error().message().rfind("Tunnel error: Failed to create TUN device: ", 0) != 0) {
            return "text: " + result.error().message();
        }
        return "";
    }));
}

}  // namespace
}  // namespace pellora::tunnel
