#include "tunnel/bonding/link_monitor.hpp"

#include "fakes.hpp"
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::bonding {
namespace {

using testing::FakeClock;
using testing::RecordingSocket;
using namespace std::chrono_literals;

class LinkMonitorTest : public ::testing::Test {
protected:
    Channel& channel(std::string name, ChannelState state = ChannelState::Initializing) {
        Channel& c = testing::add(manager, std::move(name), clock);
        c.state = state;
        return c;
    }
    void tick() {
        monitor.tick(manager, pings);
        clock.advance(LinkMonitor::TICK_INTERVAL);
    }
    std::vector<std::string> messages(logging::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.level == level && r.target == "pellora_client_lib::tunnel::bonding::link_monitor") out.push_back(r.message);
        }
        return out;
    }

    logging::CaptureSink logs;
    FakeClock clock;
    ChannelManager manager = testing::make_manager();
    LinkMonitor monitor{clock};
    PingBatch pings;
};

TEST_F(LinkMonitorTest, SilentPathDegradesThenFails) {
    Channel& c = channel("eth0");
    (void)monitor.handle_pong(manager, c.id, wall_clock_us32(clock.wall_now()));
    ASSERT_EQ(c.state, ChannelState::Active);

    struct Step {
        float loss;
        std::uint32_t failures;
        ChannelState state;
    };
    const Step steps[] = {
        {0.0f, 0, ChannelState::Active},     {0.2f, 1, ChannelState::Active},
        {0.36f, 2, ChannelState::Degraded},  {0.488f, 3, ChannelState::Degraded},
        {0.5904f, 4, ChannelState::Degraded}, {0.67232f, 5, ChannelState::Failed},
        {0.737856f, 6, ChannelState::Failed},
    };
    std::uint32_t sent = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        tick();
        EXPECT_NEAR(c.loss, steps[i].loss, 1e-6) << "tick " << i + 1;
        EXPECT_EQ(c.consecutive_failures, steps[i].failures) << "tick " << i + 1;
        EXPECT_EQ(c.state, steps[i].state) << "tick " << i + 1;
        sent += static_cast<std::uint32_t>(pings.size());
        EXPECT_EQ(c.pings_outstanding, sent) << "pings sent since the last pong, tick " << i + 1;
    }
    EXPECT_EQ(messages(logging::Level::Warn), (std::vector<std::string>{"Bonding: Channel 1 (eth0) marked DEGRADED",
                                                                         "Bonding: Channel 1 (eth0) marked FAILED"}));
}

TEST_F(LinkMonitorTest, UnansweredFreshAndDisabledChannels) {
    Channel& fresh = channel("eth0");
    Channel& disabled = channel("wlan0", ChannelState::Disabled);
    for (int i = 0; i < 6; ++i) tick();
    EXPECT_EQ(fresh.state, ChannelState::Failed);  // never Degraded: it was never Active
    EXPECT_EQ(disabled.state, ChannelState::Disabled);
    EXPECT_EQ(messages(logging::Level::Warn), std::vector<std::string>{"Bonding: Channel 1 (eth0) marked FAILED"});
}

TEST_F(LinkMonitorTest, FailedChannelIsPingedOnlyInEvenSeconds) {
    auto failed_socket = std::make_shared<RecordingSocket>();
    Channel& failed = testing::add(manager, "eth0", clock, failed_socket);
    failed.state = ChannelState::Failed;
    Channel& disabled = channel("wlan0", ChannelState::Disabled);
    // The second is the one of the wrapping 32-bit clock, not of the calendar.
    auto set_clock_us32 = [this](std::uint32_t us) {
        clock.wall = std::chrono::microseconds(std::uint64_t{1} << 32) + std::chrono::microseconds(us);
    };

    set_clock_us32(2'999'999);
    monitor.tick(manager, pings);
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].socket, failed.socket);
    EXPECT_EQ(pings[1].socket, disabled.socket);

    set_clock_us32(3'000'000);
    monitor.tick(manager, pings);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].socket, disabled.socket);

    set_clock_us32(0x05030201);  // 84.083201 s: even
    monitor.tick(manager, pings);
    send_pings(pings);
    ASSERT_EQ(failed_socket->sent.size(), 1u);
    const std::vector<std::uint8_t> expected = {
        0xB0, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x00,  // header
        0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03, 0x05};               // Ping, channel 1
    EXPECT_EQ(failed_socket->sent[0], expected);
}

TEST_F(LinkMonitorTest, RoundTripSmoothing) {
    Channel& c = channel("eth0");
    clock.wall = std::chrono::seconds(1'700'000'000);
    const std::uint32_t now = wall_clock_us32(clock.wall);
    (void)monitor.handle_pong(manager, c.id, now - 40'000);
    EXPECT_EQ(c.srtt_us, 92'500u);
    EXPECT_EQ(c.rttvar_us, 15'000u);

    c.srtt_us = 0;
    (void)monitor.handle_pong(manager, c.id, now - 30'000);
    EXPECT_EQ(c.srtt_us, 30'000u);
    EXPECT_EQ(c.rttvar_us, 15'000u);
}

TEST_F(LinkMonitorTest, RoundTripAcrossTheClockWrapAndBeyondTheBound) {
    struct Case {
        std::uint32_t clock_us32;
        std::uint32_t client_timestamp_us;
        std::optional<std::uint32_t> rtt;
    };
    const Case cases[] = {
        {5'000, 0xFFFFFFFFu - 4'999, 10'000},             // the ping went out just before the wrap
        {1'000'000, 1'000'000, 0},
        {1'000'000, 1'000'001, std::nullopt},              // a timestamp from the future
        {90'000'000, 90'000'000 - LinkMonitor::MAX_RTT_US, LinkMonitor::MAX_RTT_US},
        {90'000'000, 90'000'000 - LinkMonitor::MAX_RTT_US - 1, std::nullopt},
    };
    for (const Case& c : cases) {
        // 4294 s after the epoch the 32-bit clock has just wrapped once.
        clock.wall = std::chrono::microseconds(std::uint64_t{1} << 32) + std::chrono::microseconds(c.clock_us32);
        ASSERT_EQ(wall_clock_us32(clock.wall), c.clock_us32);
        EXPECT_EQ(monitor.measure_rtt(c.client_timestamp_us), c.rtt) << c.client_timestamp_us;
    }
    clock.wall = -1s;
    EXPECT_EQ(monitor.measure_rtt(12345), 0u);

    // An implausible sample leaves the estimate alone, but the pong still proves the path alive.
    Channel& c = channel("eth0");
    c.pings_outstanding = 3;
    clock.wall = std::chrono::seconds(1'700'000'000);
    (void)monitor.handle_pong(manager, c.id, wall_clock_us32(clock.wall) + 10);
    EXPECT_EQ(c.srtt_us, 100'000u);
    EXPECT_EQ(c.pings_outstanding, 0u);
    EXPECT_EQ(c.state, ChannelState::Active);
}

// The skipped odd-second ticks must not break the run of pongs: at two ticks a second, counting
// them as unanswered would reset the run after at most two pongs, for ever.
TEST_F(LinkMonitorTest, FailedChannelAnsweringEveryPingItGetsRecovers) {
    for (const auto start : {0ms, 250ms, 499ms, 750ms}) {
        SCOPED_TRACE(start.count());
        manager.channels.clear();
        Channel& c = channel("eth0", ChannelState::Failed);
        c.consecutive_failures = 9;
        clock.wall = std::chrono::seconds(1'700'000'000) + start;
        for (int t = 0; t < 12 && c.state == ChannelState::Failed; ++t) {
            monitor.tick(manager, pings);
            for (const QueuedPing& ping : pings) {
                (void)monitor.handle_pong(manager, c.id, wall_clock_us32(clock.wall_now()));
                (void)ping;
            }
            clock.advance(LinkMonitor::TICK_INTERVAL + 3ms);
        }
        EXPECT_EQ(c.state, ChannelState::Active);
    }
}

TEST_F(LinkMonitorTest, ThreePongsInARowRecover) {
    Channel& c = channel("eth0", ChannelState::Failed);
    c.loss = 0.5f;
    c.consecutive_failures = 7;
    c.pings_outstanding = 7;
    const std::uint32_t ts = wall_clock_us32(clock.wall_now());
    (void)monitor.handle_pong(manager, c.id, ts);
    EXPECT_EQ(c.state, ChannelState::Failed);
    EXPECT_EQ(c.pings_outstanding, 0u);
    EXPECT_EQ(c.consecutive_failures, 0u);
    EXPECT_FLOAT_EQ(c.loss, 0.4f);
    (void)monitor.handle_pong(manager, c.id, ts);
    EXPECT_EQ(c.state, ChannelState::Failed);
    (void)monitor.handle_pong(manager, c.id, ts);
    EXPECT_EQ(c.state, ChannelState::Active);
    EXPECT_EQ(messages(logging::Level::Info),
              std::vector<std::string>{"Bonding: Channel 1 (eth0) RECOVERED to Active"});

    // A missed tick in between starts the count again.
    c.state = ChannelState::Degraded;
    c.consecutive_successes = 2;
    tick();
    tick();
    (void)monitor.handle_pong(manager, c.id, ts);
    EXPECT_EQ(c.state, ChannelState::Degraded);

    Channel& disabled = channel("wlan0", ChannelState::Disabled);
    for (int i = 0; i < 4; ++i) (void)monitor.handle_pong(manager, disabled.id, ts);
    EXPECT_EQ(disabled.state, ChannelState::Disabled);
}

TEST_F(LinkMonitorTest, ReorderTimeoutFollowsTheRttSpread) {
    Channel& a = channel("eth0", ChannelState::Active);
    Channel& b = channel("wlan0", ChannelState::Active);
    Channel& degraded = channel("wwan0", ChannelState::Degraded);
    degraded.srtt_us = 2'000'000;
    struct Case {
        std::uint32_t a_srtt, b_srtt;
        std::optional<std::uint64_t> timeout;
    };
    const Case cases[] = {
        {300'000, 100'000, 100}, {110'000, 100'000, 10}, {100'000, 100'000, 5}, {50'000, 250'001, 100},
        {101'999, 100'000, 5},   {1'000'000, 10, 100},
    };
    for (const Case& c : cases) {
        a.srtt_us = c.a_srtt;
        b.srtt_us = c.b_srtt;
        EXPECT_EQ(reorder_timeout_ms(manager.channels), c.timeout) << c.a_srtt << " " << c.b_srtt;
    }
    b.state = ChannelState::Initializing;
    EXPECT_EQ(reorder_timeout_ms(manager.channels), std::nullopt);
    // A pong for an unknown channel changes nothing but still reports the spread.
    b.state = ChannelState::Active;
    a.srtt_us = 300'000;
    b.srtt_us = 100'000;
    EXPECT_EQ(monitor.apply_pong(manager, 99, 1'000), 100u);
}

TEST_F(LinkMonitorTest, RateWindowTurnsBytesIntoBitsPerSecond) {
    Channel& c = channel("eth0");
    c.count_sent(62'500);
    clock.advance(499ms);
    monitor.tick(manager, pings);
    EXPECT_EQ(c.tx_bps, 0u);  // window not over yet
    clock.advance(1ms);
    monitor.tick(manager, pings);
    EXPECT_EQ(c.tx_bps, 1'000'000u);
    EXPECT_EQ(c.bytes_sent.load(), 0u);
    EXPECT_EQ(c.rate_window_start, clock.now());
    clock.advance(1s);
    monitor.tick(manager, pings);
    EXPECT_EQ(c.tx_bps, 0u);
}

}  // namespace
}  // namespace pellora::bonding
