#include "latency/latency.hpp"

#include "refusing_port.hpp"
#include "runtime_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace pellora::latency {
namespace {

using boost::asio::ip::tcp;

// Loopback targets in the three shapes a relay's port can take.
class Targets {
public:
    Targets() {
        open_.open(tcp::v4());
        open_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        open_.listen();
        // Backlog 0 with one connection queued and never accepted: later SYNs are dropped, so a
        // connect hangs as it does toward a silent relay.
        full_.open(tcp::v4());
        full_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        full_.listen(0);
        const auto full_endpoint = full_.local_endpoint();
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(filler, full_endpoint.data(), static_cast<socklen_t>(full_endpoint.size()));
        }
        // On a loaded host the handshakes may finish after connect returns; until the queue holds
        // its connection, a probe's SYN would still be answered and the probe would connect.
        if (!pellora::testing::eventually([this] { return queued_on_full() >= 1; })) {
            throw std::runtime_error("the full listener never queued its connection");
        }
    }

    ~Targets() {
        for (const int filler : fillers_) ::close(filler);
    }
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;

    std::int32_t open_port() const { return open_.local_endpoint().port(); }
    std::int32_t hanging_port() const { return full_.local_endpoint().port(); }
    std::int32_t closed_port() const { return closed_.port(); }

private:
    // For a listening socket the kernel reports its accept queue's length as the unacked count.
    std::uint32_t queued_on_full() {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(full_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
        return info.tcpi_unacked;
    }

    boost::asio::io_context context_;
    tcp::acceptor open_{context_};
    tcp::acceptor full_{context_};
    std::array<int, 2> fillers_{-1, -1};
    pellora::testing::RefusingPort closed_;
};

RelayServer relay(std::uint8_t id, std::int32_t port) {
    RelayServer server;
    server.id.data[15] = id;
    server.public_ip = "127.0.0.1";
    server.wireguard_port = port;
    return server;
}

// Connections from this host toward `port` still in SYN-SENT, read from the kernel's table.
std::size_t pending_connects_to(std::int32_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (remote_port == port && state == "02") ++count;
    }
    return count;
}

TEST(Latency, OpenPortIsMeasuredClosedAndSilentOnesAreNot) {
    Targets targets;
    runtime::Runtime runtime(2);
    EXPECT_TRUE(runtime.block_on(measure_latency("127.0.0.1", targets.open_port())).has_value());
    EXPECT_TRUE(runtime.block_on(measure_latency("localhost", targets.open_port())).has_value());
    EXPECT_FALSE(runtime.block_on(measure_latency("127.0.0.1", targets.closed_port())).has_value());
    EXPECT_FALSE(runtime.block_on(measure_latency("127.0.0.1", 70000)).has_value());
    EXPECT_FALSE(runtime.block_on(measure_latency("no such host.invalid", targets.open_port())).has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime.block_on(measure_latency("127.0.0.1", targets.hanging_port())).has_value());
    std::cout << "hanging probe given up after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
}

TEST(Latency, AllProbesRunAtOnceAndOnlyAnsweringRelaysAreListed) {
    Targets targets;
    runtime::Runtime runtime(2);
    std::vector<RelayServer> servers;
    for (std::uint8_t i = 0; i < 20; ++i) servers.push_back(relay(i, targets.hanging_port()));
    servers.push_back(relay(100, targets.open_port()));
    servers.push_back(relay(101, targets.closed_port()));
    servers.push_back(relay(102, targets.open_port()));

    const auto started = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [&] { return runtime.block_on(ping_all_servers(servers)); });
    // Twenty SYNs outstanding together: the probes are not run one after another.
    EXPECT_TRUE(pellora::testing::eventually([&] { return pending_connects_to(targets.hanging_port()) >= 20; }));
    const auto measured = result.get();
    std::cout << "20 hanging and 3 other relays measured in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    // Sorted by time, which the two open relays need not share: compare them as a set.
    std::vector<boost::uuids::uuid> ids;
    for (const auto& entry : measured) ids.push_back(entry.server_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<boost::uuids::uuid>{servers[20].id, servers[22].id}));
}

// An open port that accepts and drops what arrives, so thousands of probes never fill its queue.
class AcceptingPort {
public:
    AcceptingPort() {
        accept_next();
        thread_ = std::thread([this] { context_.run(); });
    }
    ~AcceptingPort() {
        context_.stop();
        thread_.join();
    }
    AcceptingPort(const AcceptingPort&) = delete;
    AcceptingPort& operator=(const AcceptingPort&) = delete;

    std::int32_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept_next() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket) {
            if (!error) accept_next();
        });
    }

    boost::asio::io_context context_;
    tcp::acceptor acceptor_{context_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
};

// On a pool of several workers, a probe's connect and its deadline timer complete on different
// threads; the one that finishes first cancels the other. Run often enough, an unserialised
// cancellation corrupts the probe's state, which the sanitizer build reports.
TEST(Latency, ProbesOnAManyThreadedPoolStayConsistent) {
    AcceptingPort open;
    runtime::Runtime runtime(8);
    std::vector<RelayServer> servers;
    for (std::uint8_t i = 0; i < 32; ++i) servers.push_back(relay(i, open.port()));
    for (int round = 0; round < 400; ++round) {
        ASSERT_EQ(runtime.block_on(ping_all_servers(servers)).size(), servers.size()) << "round " << round;
    }
}

// Host names whose lookup never returns until released, as a resolver with an unreachable server.
class HangingLookups {
public:
    // The lookup threads outlive the probes that gave up on them; they must not outlive this.
    ~HangingLookups() {
        release();
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return inside_ == 0; });
    }

    HostLookup lookup(std::int32_t answer_port) {
        return [this, answer_port](const std::string& host, std::uint16_t) -> std::vector<tcp::endpoint> {
            std::unique_lock lock(mutex_);
            ++started_;
            ++inside_;
            if (host.starts_with("hang-")) released_.wait(lock, [this] { return free_; });
            --inside_;
            released_.notify_all();
            return {tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(answer_port))};
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        free_ = true;
        released_.notify_all();
    }
    bool released() {
        std::lock_guard lock(mutex_);
        return free_;
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
    int started_ = 0;
    int inside_ = 0;
};

TEST(Latency, AtMost32ProbesAtOnceAndAHungLookupCountsAgainstTheDeadline) {
    Targets targets;
    runtime::Runtime runtime(2);
    HangingLookups lookups;
    std::vector<RelayServer> servers;
    // More hung lookups than slots, then relays that answer at once, by name and by address.
    for (std::uint8_t i = 0; i < 40; ++i) {
        servers.push_back(relay(i, targets.open_port()));
        servers.back().public_ip = "hang-" + std::to_string(i) + ".pellora.test";
    }
    for (std::uint8_t i = 40; i < 100; ++i) {
        servers.push_back(relay(i, targets.open_port()));
        if (i % 2 == 0) servers.back().public_ip = "relay-" + std::to_string(i) + ".pellora.test";
    }
    auto result = std::async(std::launch::async, [&] {
        return runtime.block_on(ping_all_servers(servers, lookups.lookup(targets.open_port())));
    });
    // The first 32 hang; the next probe waits for a slot, which frees only at their deadline.
    ASSERT_TRUE(pellora::testing::eventually([&] { return lookups.started() >= 32; }));
    EXPECT_EQ(lookups.started(), static_cast<int>(max_probes_in_flight));
    const auto measured = result.get();
    // Done while the lookups still hang: they were given up at the deadline, not waited for.
    EXPECT_FALSE(lookups.released());
    EXPECT_EQ(lookups.started(), 70) << "every hung relay and every named one was looked up";
    ASSERT_EQ(measured.size(), 60u);
    for (const auto& entry : measured) EXPECT_GE(entry.server_id.data[15], 40) << "a hung relay was listed";
}

TEST(Latency, EqualTimesKeepListOrderAndAnEmptyListIsEmpty) {
    Targets targets;
    runtime::Runtime runtime(2);
    EXPECT_TRUE(runtime.block_on(ping_all_servers({})).empty());
    std::vector<RelayServer> servers;
    for (std::uint8_t i = 0; i < 8; ++i) servers.push_back(relay(i, targets.open_port()));
    const auto measured = runtime.block_on(ping_all_servers(servers));
    ASSERT_EQ(measured.size(), servers.size());
    for (std::size_t i = 1; i < measured.size(); ++i) {
        ASSERT_LE(measured[i - 1].latency_ms, measured[i].latency_ms);
        // Among equal times the relays appear in list order.
        if (measured[i - 1].latency_ms == measured[i].latency_ms) {
            EXPECT_LT(measured[i - 1].server_id.data[15], measured[i].server_id.data[15]);
        }
    }
}

}  // namespace
}  // namespace pellora::latency
