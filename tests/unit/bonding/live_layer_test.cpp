// The live layer on a veth pair in private namespaces, against a stand-in aggregator socket:
// framing on the wire, bytes counted, the error texts the packet loop logs, the order of what
// comes back, and that the packet loop's side allocates nothing per datagram once warmed up (this
// executable replaces the global allocator and counts on the calling thread only).
#include "adblock/quic/quic_blocker.hpp"
#include "ostrelwire/header.hpp"
#include "private_namespaces.hpp"
#include "tunnel/bonding/bonded_transport.hpp"
#include "tunnel/bonding/bonding_layer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <mutex>
#include <new>
#include <vector>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace pellora::bonding {
namespace {

using testing_support::in_private_namespaces;
namespace wire = ostrelwire;

constexpr std::uint32_t AGGREGATOR_IP = 0x0A010002;  // 10.1.0.2, the far veth end

struct Received {
    wire::BondingHeader header;
    std::vector<std::uint8_t> payload;
    sockaddr_in from;
};

// The aggregator's socket: reads what the channels send, answers as the test says.
class StandIn {
public:
    explicit StandIn(std::uint16_t port = 51830) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(AGGREGATOR_IP);
        bound_ = ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "tunagg", 6) == 0 &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        const timeval wait{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~StandIn() { ::close(fd_); }
    bool bound() const { return bound_; }

    // The next data datagram (control ones are skipped); empty header magic 0 on timeout.
    Received next_data() {
        std::vector<std::uint8_t> buffer(65536);
        // Pings keep arriving, so the receive timeout alone never ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            Received r{};
            socklen_t length = sizeof(r.from);
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&r.from), &length);
            if (n < 0) return r;
            auto header = wire::BondingHeader::read_from({buffer.data(), static_cast<std::size_t>(n)});
            if (!header || header->is_control()) continue;
            r.header = *header;
            r.payload.assign(buffer.begin() + wire::HEADER_SIZE, buffer.begin() + n);
            return r;
        }
        return {};
    }

    void send_data(const sockaddr_in& to, std::uint32_t sequence, std::span<const std::uint8_t> payload) {
        std::vector<std::uint8_t> datagram(wire::HEADER_SIZE + payload.size());
        (void)wire::BondingHeader{.sequence = sequence, .payload_len = static_cast<std::uint16_t>(payload.size())}
            .write_to(datagram);
        std::memcpy(datagram.data() + wire::HEADER_SIZE, payload.data(), payload.size());
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

private:
    int fd_;
    bool bound_ = false;
};

// eth0 carries the one channel; its far end "tunagg" is the aggregator's (a tunnel name, so no
// channel of its own). Both ends are local: accept_local lets each take the other's datagrams, and
// both sockets are pinned, so every datagram really crosses the veth.
std::string one_path() {
    for (const char* command : {"ip link set lo up", "ip link add eth0 type veth peer name tunagg",
                                "ip addr add 10.1.0.1/24 dev eth0", "ip addr add 10.1.0.2/24 dev tunagg",
                                "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.accept_local=1",
                                "sysctl -qw net.ipv4.conf.tunagg.accept_local=1 net.ipv4.conf.eth0.rp_filter=0",
                                "sysctl -qw net.ipv4.conf.tunagg.rp_filter=0",
                                "ip link set eth0 up", "ip link set tunagg up"}) {
        if (std::system(command) != 0) return std::string("failed: ") + command;
    }
    return "";
}

std::shared_ptr<BondingLayer> start_layer(BondingMode mode, std::uint16_t aggregator_port = 51830) {
    const boost::asio::ip::udp::endpoint aggregator(boost::asio::ip::address_v4(AGGREGATOR_IP), aggregator_port);
    return BondingLayer::start(aggregator, ostrelwire::SessionToken{1, 2, 3}, mode);
}

std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

TEST(LiveLayer, FramesDatagramsAndNamesItsFailures) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = one_path(); !failed.empty()) return failed;
        StandIn aggregator;
        if (!aggregator.bound()) return "stand-in bind";
        auto layer = start_layer(BondingMode::Speed);
        BondedTransport transport(layer);
        if (layer->registry()->manager.channels.size() != 1) return "the first watcher pass made no channel";

        // 1500 bytes through the fixed buffer, 1501 through the other: the same framing.
        for (std::size_t len : {std::size_t{1500}, std::size_t{1501}}) {
            std::error_code error;
            const auto datagram = pattern(len, 7);
            transport.send(datagram, error);
            if (error) return "send: " + error.message();
            const Received r = aggregator.next_data();
            if (r.header.magic != wire::MAGIC || r.header.flags != 0 || r.header.payload_len != len ||
                r.payload != datagram || r.header.reserved32 != 0 || r.header.reserved16 != 0) {
                return "framing of " + std::to_string(len);
            }
        }

        auto bytes_sent = [&] {
            std::lock_guard lock(layer->registry()->mutex);
            return layer->registry()->manager.channels.front().bytes_sent.load();
        };
        if (bytes_sent() != 2 * 16 + 1500 + 1501) return "bytes_sent";

        // No copy went out: the send fails with the socket's error and nothing is counted.
        std::error_code error;
        if (std::system("ip link set eth0 down") != 0) return "eth0 down";
        transport.send(pattern(100, 1), error);
        if (error != std::errc::network_unreachable && error != std::errc::network_down) {
            return "send on a downed path: " + error.message();
        }
        if (bytes_sent() != 2 * 16 + 1500 + 1501) return "a failed send was counted";
        if (std::system("ip link set eth0 up") != 0) return "eth0 up";

        {
            std::lock_guard lock(layer->registry()->mutex);
            for (Channel& channel : layer->registry()->manager.channels) channel.state = ChannelState::Disabled;
            layer->registry()->changed();
        }
        transport.send(pattern(100, 1), error);
        if (error.message() != "No active bonding channels available") return "no channel: " + error.message();
        layer->shutdown();
        return "";
    }));
}

// The ad blocker's real QUIC drop in the namespace: a bonded channel to an aggregator on port 443
// still gets through, while an unmarked socket to the same port is dropped.
TEST(LiveLayer, ChannelsToAnAggregatorOnPort443PassTheQuicDrop) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = one_path(); !failed.empty()) return failed;
        std::string rule = "iptables";
        for (const std::string& argument : adblock::quic::rule_arguments("-A")) rule += " '" + argument + "'";
        if (std::system(rule.c_str()) != 0) return "failed: " + rule;
        StandIn aggregator(443);
        if (!aggregator.bound()) return "stand-in bind";

        const int unmarked = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in far{};
        far.sin_family = AF_INET;
        far.sin_port = htons(443);
        far.sin_addr.s_addr = htonl(AGGREGATOR_IP);
        const std::uint8_t probe[4] = {1, 2, 3, 4};
        const ssize_t sent = ::sendto(unmarked, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&far), sizeof far);
        ::close(unmarked);
        if (sent >= 0) return "the rule let an unmarked datagram out";

        auto layer = start_layer(BondingMode::Speed, 443);
        BondedTransport transport(layer);
        if (layer->registry()->manager.channels.size() != 1) return "no channel";
        std::error_code error;
        const auto datagram = pattern(200, 3);
        transport.send(datagram, error);
        if (error) return "send: " + error.message();
        const Received r = aggregator.next_data();
        layer->shutdown();
        return r.payload == datagram ? "" : "the bonded datagram was dropped";
    }));
}

std::set<int> open_descriptors() {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    return open;
}

// RLIMIT_NOFILE bounds descriptor numbers, not their count: fill the holes below the highest, so
// that a limit of highest + 1 + n leaves exactly n descriptors to take.
int fill_descriptor_holes() {
    const int highest = *open_descriptors().rbegin();
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        if (fd > highest) {
            ::close(fd);
            return highest;
        }
    }
}

// Out of descriptors at each step of the start: it throws what it could not get and keeps nothing.
TEST(LiveLayer, StartOutOfDescriptorsThrowsAndKeepsNone) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = one_path(); !failed.empty()) return failed;
        // A first start with descriptors to spare: the sanitizers' type checks open a pipe of their own
        // the first time they meet a type, which they could not do below the limit.
        start_layer(BondingMode::Speed)->shutdown();
        const int highest = fill_descriptor_holes();
        if (highest < 0) return "filling descriptor holes";
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        const auto before = open_descriptors();
        int failures = 0;
        bool started = false;
        for (rlim_t spare = 0; spare < 16 && !started; ++spare) {
            rlimit limited = original;
            limited.rlim_cur = static_cast<rlim_t>(highest) + 1 + spare;
            ::setrlimit(RLIMIT_NOFILE, &limited);
            try {
                start_layer(BondingMode::Speed)->shutdown();
                started = true;
            } catch (const std::runtime_error&) {
                ++failures;
            }
            ::setrlimit(RLIMIT_NOFILE, &original);
            if (open_descriptors() != before) return "descriptors kept with " + std::to_string(spare) + " to spare";
        }
        if (failures < 6) return "only " + std::to_string(failures) + " starts failed";
        return started ? "" : "never started";
    }));
}

TEST(LiveLayer, ReceivesInOrderWithoutAllocating) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = one_path(); !failed.empty()) return failed;
        StandIn aggregator;
        auto layer = start_layer(BondingMode::Speed);
        BondedTransport transport(layer);
        std::error_code error;
        transport.send(pattern(60, 0), error);
        const sockaddr_in client = aggregator.next_data().from;

        std::vector<std::uint8_t> buffer(65536);
        const auto payload = pattern(1400, 3);
        std::uint32_t sequence = 0;
        // Round N: the stand-in sends a burst with its last two swapped; the loop's side sends one
        // datagram and takes the burst back in order. The first rounds warm the buffers up.
        auto round = [&](std::size_t burst, std::size_t& allocated) -> std::string {
            for (std::size_t i = 0; i < burst; ++i) {
                const std::uint32_t s = i + 2 < burst ? sequence + i : sequence + (burst - 1 - (i + 2 - burst));
                aggregator.send_data(client, s, payload);
            }
            counting = true;
            allocations = 0;
            transport.send(payload, error);
            std::size_t got = 0;
            while (got < burst) {
                if (!wait_readable(transport.native_handle())) break;
                const std::size_t n = transport.recv(buffer, error);
                if (error) continue;  // would-block: woken before the rest arrived
                if (n != payload.size() || std::memcmp(buffer.data(), payload.data(), n) != 0) return "payload";
                ++got;
            }
            allocated = allocations;
            counting = false;
            sequence += burst;
            (void)aggregator.next_data();
            return got == burst ? "" : "received " + std::to_string(got) + " of " + std::to_string(burst);
        };
        std::size_t allocated = 0;
        for (int warm = 0; warm < 3; ++warm) {
            if (auto failed = round(64, allocated); !failed.empty()) return "warm-up: " + failed;
        }
        for (int steady = 0; steady < 5; ++steady) {
            if (auto failed = round(64, allocated); !failed.empty()) return failed;
            if (allocated != 0) return std::to_string(allocated) + " allocations in a steady round";
        }
        transport.recv(buffer, error);
        if (error != std::errc::resource_unavailable_try_again) return "empty queue: " + error.message();
        layer->shutdown();
        return "";
    }));
}

}  // namespace
}  // namespace pellora::bonding
