#include "tunnel/repeat_throttle.hpp"

#include "logging/log.hpp"
#include "loop_fakes.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/wireguard/crypto.hpp"
#include "tunnel/wireguard/session.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ostream>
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

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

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

enum class Flood { Undecryptable, ReceiveErrors, RepliesThatCannotBeSent };

struct FloodCase {
    const char* name;
    Flood flood;
    const char* warning;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class PacketLoopWarnings : public ::testing::TestWithParam<FloodCase> {};

// An initiation with a valid mac1 for `responder`: past a hundred a second the loop answers each
// with a cookie reply.
std::vector<std::uint8_t> initiation_to(const wireguard::crypto::Key& responder_private) {
    wireguard::crypto::Key responder;
    EXPECT_TRUE(wireguard::crypto::x25519_public_key(responder_private, responder));
    static const wireguard::SystemClock clock;
    auto sender = wireguard::Session::create({wireguard::crypto::x25519_generate_private(), responder, std::nullopt,
                                              std::nullopt, 0, nullptr}, clock).value();
    std::vector<std::uint8_t> out(65536);
    const auto outcome = sender->format_handshake_initiation(out, true);
    for (const auto datagram : outcome.datagrams()) return {datagram.begin(), datagram.end()};
    return {};
}

TEST_P(PacketLoopWarnings, AFloodLogsItsFirstLineNotOnePerDatagram) {
    constexpr int flood = 5000;
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    auto script = std::make_shared<TransportScript>();
    script->failing_receives = GetParam().flood == Flood::ReceiveErrors ? flood : 0;
    script->failing_sends = GetParam().flood == Flood::RepliesThatCannotBeSent;
    PacketLoopParts parts;
    parts.tun = std::make_unique<SilentTun>();
    parts.transport = std::make_unique<SocketPairTransport>(fds[0], script);
    parts.stop = std::make_shared<StopSignal>();
    parts.private_key = wireguard::crypto::x25519_generate_private();
    ASSERT_TRUE(wireguard::crypto::x25519_public_key(wireguard::crypto::x25519_generate_private(), parts.peer_public_key));
    parts.counters = std::make_shared<TrafficCounters>();
    std::vector<std::uint8_t> datagram(32, 0);
    datagram[0] = 4;  // a data message too short to open
    if (GetParam().flood == Flood::RepliesThatCannotBeSent) datagram = initiation_to(parts.private_key.bytes());
    const int datagrams = GetParam().flood == Flood::ReceiveErrors ? 1 : flood;

    logging::CaptureSink sink;
    auto stop = parts.stop;
    std::thread loop([parts = std::move(parts)]() mutable { run_tunnel(std::move(parts)); });
    for (int i = 0; i < datagrams; ++i) ::send(fds[1], datagram.data(), datagram.size(), 0);
    for (int waited = 0; script->datagrams_read.load() < flood && waited < 60'000; ++waited)
        std::this_thread::sleep_for(1ms);
    stop->set(true);
    loop.join();
    ::close(fds[1]);

    EXPECT_GE(script->datagrams_read.load(), flood);
    std::size_t lines = 0;
    for (const auto& record : sink.records())
        if (record.message.starts_with(GetParam().warning)) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u) << "one warning line per datagram";
}

INSTANTIATE_TEST_SUITE_P(Floods, PacketLoopWarnings,
                         ::testing::Values(FloodCase{"Undecryptable", Flood::Undecryptable, "Decapsulate error"},
                                           FloodCase{"ReceiveErrors", Flood::ReceiveErrors, "UDP recv error"},
                                           FloodCase{"RepliesThatCannotBeSent", Flood::RepliesThatCannotBeSent,
                                                     "UDP send error"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::tunnel
