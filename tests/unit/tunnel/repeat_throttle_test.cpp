#include "tunnel/repeat_throttle.hpp"

#include "logging/log.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace pellora::tunnel {
namespace {

using namespace std::chrono_literals;

struct Step {
    std::chrono::seconds at;
    enum { Occur, Ask } what;
    bool logged_in_full;  // for Occur
    std::uint64_t repeats;  // for Ask
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

class RepeatThrottleTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(RepeatThrottleTest, LogsTheFirstThenCountsAtMostOnceAnInterval) {
    RepeatThrottle throttle{10s};
    const auto start = std::chrono::nanoseconds{std::chrono::hours{5}};
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.at.count());
        if (step.what == Step::Occur) {
            EXPECT_EQ(throttle.occurred(start + step.at), step.logged_in_full);
        } else {
            EXPECT_EQ(throttle.take_repeats(start + step.at), step.repeats);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatThrottleTest,
    ::testing::Values(
        Sequence{"FloodCountedNotLogged",
                 {{0s, Step::Occur, true, 0}, {1s, Step::Occur, false, 0}, {2s, Step::Occur, false, 0},
                  {9s, Step::Ask, false, 0}, {9s, Step::Occur, false, 0}, {10s, Step::Ask, false, 3},
                  // Right after a summary the count starts again; nothing is due for another interval.
                  {10s, Step::Occur, false, 0}, {11s, Step::Ask, false, 0}, {19s, Step::Ask, false, 0},
                  {20s, Step::Ask, false, 1}, {21s, Step::Ask, false, 0}}},
        Sequence{"QuietAfterwardsLogsInFullAgain",
                 {{0s, Step::Occur, true, 0}, {10s, Step::Occur, true, 0}, {15s, Step::Occur, false, 0},
                  {25s, Step::Ask, false, 1}, {34s, Step::Occur, false, 0}, {35s, Step::Ask, false, 1},
                  {45s, Step::Ask, false, 0}, {45s, Step::Occur, true, 0}}},
        Sequence{"NothingToReportBeforeAnyOccurrence",
                 {{0s, Step::Ask, false, 0}, {100s, Step::Ask, false, 0}, {100s, Step::Occur, true, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A transport whose datagrams the test writes into one end of a socket pair.
class SocketPairTransport final : public TransportLayer {
public:
    SocketPairTransport(int fd, std::shared_ptr<std::atomic<int>> received) : fd_(fd), received_(std::move(received)) {}
    ~SocketPairTransport() override { ::close(fd_); }
    int native_handle() const override { return fd_; }
    void send(std::span<const std::uint8_t>, std::error_code&) override {}
    std::size_t recv(std::span<std::uint8_t> buffer, std::error_code& error) override {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            error = std::error_code(errno, std::generic_category());
            return 0;
        }
        received_->fetch_add(1);
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
    std::shared_ptr<std::atomic<int>> received_;
};

class SilentTun final : public TunReadWrite {
public:
    SilentTun() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~SilentTun() override { ::close(fd_); }
    int native_handle() const override { return fd_; }
    std::size_t read(std::span<std::uint8_t>, std::error_code& error) override {
        error = std::make_error_code(std::errc::resource_unavailable_try_again);
        return 0;
    }
    void write(std::span<const std::uint8_t>, std::error_code&) override {}

private:
    int fd_;
};

TEST(PacketLoopWarnings, AFloodOfUndecryptableDatagramsLogsOneLineNotOnePerDatagram) {
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    logging::CaptureSink sink;
    PacketLoopParts parts;
    parts.tun = std::make_unique<SilentTun>();
    auto received = std::make_shared<std::atomic<int>>(0);
    parts.transport = std::make_unique<SocketPairTransport>(fds[0], received);
    parts.stop = std::make_shared<StopSignal>();
    parts.private_key = wireguard::crypto::x25519_generate_private();
    ASSERT_TRUE(wireguard::crypto::x25519_public_key(wireguard::crypto::x25519_generate_private(), parts.peer_public_key));
    parts.counters = std::make_shared<TrafficCounters>();
    auto stop = parts.stop;
    std::thread loop([parts = std::move(parts)]() mutable { run_tunnel(std::move(parts)); });

    constexpr int flood = 5000;
    const std::array<std::uint8_t, 32> garbage{4, 0, 0, 0};  // a data message too short to open
    for (int i = 0; i < flood; ++i) ASSERT_EQ(::send(fds[1], garbage.data(), garbage.size(), 0), 32);
    while (received->load() < flood) std::this_thread::sleep_for(1ms);
    stop->set(true);
    loop.join();
    ::close(fds[1]);

    std::size_t lines = 0;
    for (const auto& record : sink.records())
        if (record.message.starts_with("Decapsulate error")) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u) << "one warning line per bad datagram";
}

}  // namespace
}  // namespace pellora::tunnel
