#include "tunnel/tunnel_manager.hpp"

#include "ostrelwire/control.hpp"
#include "ostrelwire/header.hpp"

#include "logging/log.hpp"
#include "private_namespaces.hpp"
#include "socket_fault.hpp"
#include "tunnel/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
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

std::string command_output(const char* command) {
    std::string out;
    if (FILE* f = ::popen(command, "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

void write_stub(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
}

// Whenever the kernel would not send all IPv4 traffic into pellora0 afterwards, connect fails and
// leaves nothing behind: no pellora0, no relay route, DNS restored, an empty journal.
TEST(TunnelManager, RoutesThatDoNotTakeAllTrafficFailTheConnectAndAreUndone) {
    struct Case {
        const char* name;
        const char* setup;   // run with the real ip before connect
        const char* ip;      // body of a stub `ip`; empty: the real one; "missing": none on PATH
        const char* error;
    };
    const Case cases[] = {
        {"0.0.0.0/1 held by another device", "ip route add 0.0.0.0/1 dev uplink0", "",
         "Tunnel error: VPN routes could not be set: 0.0.0.0/1 goes through uplink0, not pellora0"},
        {"128.0.0.0/1 held by another device", "ip route add 128.0.0.0/1 dev uplink0", "",
         "Tunnel error: VPN routes could not be set: 128.0.0.0/1 goes through uplink0, not pellora0"},
        {"ip hangs", "true", "case \"$*\" in *\"route get\"*) exec sleep 5;; esac\nexec /usr/sbin/ip \"$@\"",
         "Tunnel error: VPN routes could not be set: ip route get timed out"},
        {"ip missing", "true", "missing", "Tunnel error: VPN routes could not be set: Program not found: ip"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            Bench bench;
            const std::string uplink =
                "ip link add uplink0 type veth peer name uplink1 && ip addr add 192.0.2.2/24 dev uplink0 && "
                "ip link set uplink1 up && ip link set uplink0 up && ip route add default via 192.0.2.1 && ";
            if (std::system((uplink + c.setup).c_str()) != 0) return "setup failed";
            const std::string routes_before = command_output("ip -4 route show") + command_output("ip -6 route show");
            for (const char* name : {"resolvectl", "systemctl"}) {
                write_stub(bench.dir / "bin" / name, "echo \"$0 $*\" >> " + (bench.dir / "calls.log").string());
            }
            if (std::string_view(c.ip) == "missing") {
                ::setenv("PATH", (bench.dir / "bin").c_str(), 1);
            } else if (*c.ip) {
                write_stub(bench.dir / "bin" / "ip", c.ip);
            }
            runtime::Runtime rt(2);
            TunnelManager manager(NetworkConfigurator({bench.dir / "resolv.conf", bench.dir / "state" / "journal.json"},
                                                      std::chrono::milliseconds(300)));
            auto config = bench.config();
            config.endpoint = ip::udp::endpoint(ip::make_address_v4("203.0.113.9"), 51820);
            auto result = rt.block_on(manager.connect(std::move(config)));
            ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
            if (result) return "connected";
            if (result.error().message() != c.error) return "text: " + result.error().message();
            if (manager.is_connected()) return "still counts as connected";
            if (interface_exists("pellora0")) return "pellora0 left behind";
            const std::string routes_after = command_output("ip -4 route show") + command_output("ip -6 route show");
            if (routes_after != routes_before) return "routes:\n" + routes_after + "\nexpected:\n" + routes_before;
            std::ifstream calls(bench.dir / "calls.log");
            std::string line, last;
            while (std::getline(calls, line)) last = line;
            if (last.find("systemctl restart systemd-resolved") == std::string::npos) return "DNS not restored: " + last;
            if (fs::exists(bench.dir / "state" / "journal.json")) return "journal not emptied";
            return "";
        })) << c.name;
    }
}

// A veth pair: eth0 carries the one channel, its far end "tunagg" (a tunnel name, so no channel)
// holds the relay's address; accept_local lets the two local ends take each other's datagrams.
std::string one_bonding_path() {
    for (const char* command : {"ip link add eth0 type veth peer name tunagg", "ip addr add 10.1.0.1/24 dev eth0",
                                "ip addr add 10.1.0.2/24 dev tunagg",
                                "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=0",
                                "sysctl -qw net.ipv4.conf.tunagg.rp_filter=0 net.ipv4.conf.eth0.accept_local=1",
                                "sysctl -qw net.ipv4.conf.tunagg.accept_local=1", "ip link set eth0 up",
                                "ip link set tunagg up"}) {
        if (std::system(command) != 0) return std::string("failed: ") + command;
    }
    return "";
}

// The first control datagram the aggregator stand-in receives within a second, decoded.
std::optional<ostrelwire::ControlMessage> next_control(int fd) {
    std::array<std::uint8_t, 2048> buffer{};
    const timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < static_cast<ssize_t>(ostrelwire::HEADER_SIZE)) return std::nullopt;
    auto message = ostrelwire::decode(std::span(buffer).subspan(ostrelwire::HEADER_SIZE, n - ostrelwire::HEADER_SIZE));
    if (!message) return std::nullopt;
    return *message;
}

TEST(TunnelManager, BondedConnectAnnouncesTheSessionAtTheAggregatorPort) {
    const std::string session_hex = "6f9619ff8b86d011b42d00c04fc964ff";
    struct Case {
        std::optional<std::string> token;
        std::optional<std::uint16_t> port;
        std::string expected_hex;
    };
    const Case cases[] = {
        {"{0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c40}", 51831, "0f3c2a9e51b44c1e9d3a7b2e6f1a8c40"},
        {"Zx8k2pQ9rT4vW7yB1nM5cL3d", std::nullopt, session_hex},  // not a UUID: the session id
        {std::nullopt, std::nullopt, session_hex},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            if (auto failed = one_bonding_path(); !failed.empty()) return failed;
            Bench bench;
            const std::uint16_t port = c.port.value_or(51830);
            const int aggregator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(0x0A010002);
            if (::setsockopt(aggregator, SOL_SOCKET, SO_BINDTODEVICE, "tunagg", 6) != 0 ||
                ::bind(aggregator, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                return "aggregator stand-in";
            }
            runtime::Runtime rt(2);
            TunnelManager manager(bench.network());
            logging::CaptureSink sink;
            auto config = bench.config();
            config.endpoint = ip::udp::endpoint(ip::make_address_v4("10.1.0.2"), 51820);
            config.bonding_mode = "Quality";
            config.bonding_session_token = c.token;
            config.bonding_port = c.port;
            for (std::size_t i = 0; i < 16; ++i) {
                config.session_id.data[i] = static_cast<std::uint8_t>(std::stoi(session_hex.substr(2 * i, 2), nullptr, 16));
            }
            const auto endpoint = config.endpoint;
            if (auto up = rt.block_on(manager.connect(std::move(config))); !up) return "connect: " + up.error().message();
            const auto line = sink.with_message("Bonding: connecting to aggregator");
            if (line.size() != 1 || line[0].fields.at(0).second != "10.1.0.2:" + std::to_string(port)) {
                return "no aggregator line for port " + std::to_string(port);
            }
            const auto announce = next_control(aggregator);
            const auto* seen = announce ? std::get_if<ostrelwire::ChannelAnnounce>(&*announce) : nullptr;
            if (!seen) return "no announcement";
            std::string hex;
            for (auto b : seen->session_token) hex += fmt::format("{:02x}", b);
            if (hex != c.expected_hex || seen->channel.name != "eth0" || seen->mode != ostrelwire::BondingMode::Speed) {
                return "announcement " + hex + " " + seen->channel.name;
            }
            if (!manager.channel_registry() || !manager.bonding_layer()) return "no bonding references";

            if (!rt.block_on(manager.disconnect())) return "disconnect";
            // What was in flight, then a second with nothing: the monitor's pings have stopped.
            int in_flight = 0;
            while (next_control(aggregator)) {
                if (++in_flight > 3) return "pings go on after disconnect";
            }
            if (!manager.channel_registry()) return "the channels went with the disconnect";

            auto direct = bench.config();
            direct.endpoint = endpoint;
            if (auto up = rt.block_on(manager.connect(std::move(direct))); !up) return "direct connect: " + up.error().message();
            if (manager.channel_registry() || manager.bonding_layer()) return "a direct connect kept the bonding references";
            (void)rt.block_on(manager.disconnect());
            ::close(aggregator);
            return "";
        }));
    }
}

TEST(TunnelManager, DnsThatCannotBeSetOnlyWarns) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        Bench bench;
        std::ofstream(bench.dir / "bin" / "resolvectl") << "#!/bin/sh\nexit 1\n";
        runtime::Runtime rt(2);
        TunnelManager manager(NetworkConfigurator({bench.dir / "missing-dir" / "resolv.conf", bench.dir / "journal.json"}));
        logging::CaptureSink sink;
        if (auto up = rt.block_on(manager.connect(bench.config())); !up) return "connect failed: " + up.error().message();
        const auto dns = sink.with_message("Failed to set DNS servers");
        (void)rt.block_on(manager.disconnect());
        if (dns.size() != 1 || !sink.with_message("Failed to set VPN routes").empty()) return "expected the DNS warning only";
        return "";
    }));
}

// The relay's socket lost under a running loop: it ends, with the reason, and takes pellora0.
TEST(TunnelManager, LoopThatLosesItsSocketEndsWithTheReason) {
    struct Case { const char* name; std::function<bool(std::uint16_t)> lose; };
    const Case cases[] = {
        {"shut down", [](std::uint16_t port) { return testing_support::shut_down_udp_socket_to(port); }},
        {"destroyed by ss -K", [](std::uint16_t port) {
             const std::string kill = "ss -K -u dst 127.0.0.1:" + std::to_string(port) + " >/dev/null";
             return std::system(kill.c_str()) == 0;
         }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(in_private_namespaces([&]() -> std::string {
            Bench bench;
            runtime::Runtime rt(2);
            TunnelManager manager(bench.network());
            if (auto up = rt.block_on(manager.connect(bench.config())); !up) return "connect: " + up.error().message();
            const auto loop = manager.loop_status();
            if (!c.lose(bench.relay_port)) return "could not take the socket away";
            for (int i = 0; i < 300 && manager.loop_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto ended = loop->get().value;
            const bool device_left = interface_exists("pellora0");
            (void)rt.block_on(manager.disconnect());
            if (ended.phase != LoopStatus::Phase::Ended) return "the loop went on";
            if (ended.failure != "Relay connection closed") return "reason: " + ended.failure;
            if (device_left) return "pellora0 outlived its loop";
            return "";
        })) << c.name;
    }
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
