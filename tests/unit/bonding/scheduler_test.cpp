#include "tunnel/bonding/scheduler.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::bonding {
namespace {

using testing::FakeClock;

class SchedulerTest : public ::testing::Test {
protected:
    Channel& channel(std::string name, ChannelState state = ChannelState::Initializing) {
        Channel& c = testing::add(manager, std::move(name), clock);
        c.state = state;
        return c;
    }

    std::vector<std::uint16_t> pick(std::size_t len, BondingMode mode) {
        scheduler.select_channels(manager.channels, len, mode, selection);
        std::vector<std::uint16_t> ids;
        for (const Channel* c : selection) ids.push_back(c->id);
        return ids;
    }

    // Ids chosen by `calls` consecutive Speed selections.
    std::vector<std::uint16_t> trace(std::size_t calls, std::size_t len = 1400) {
        std::vector<std::uint16_t> ids;
        for (std::size_t i = 0; i < calls; ++i) ids.push_back(pick(len, BondingMode::Speed).at(0));
        return ids;
    }

    FakeClock clock;
    ChannelManager manager = testing::make_manager();
    PacketScheduler scheduler;
    PacketScheduler::Selection selection;
};

TEST_F(SchedulerTest, UnusableChannelsAreNeverChosen) {
    channel("eth0", ChannelState::Degraded);
    channel("eth1", ChannelState::Failed);
    channel("eth2", ChannelState::Disabled);
    for (BondingMode mode : {BondingMode::Speed, BondingMode::Redundant, BondingMode::Quality}) {
        EXPECT_TRUE(pick(1400, mode).empty());
        EXPECT_TRUE(pick(10, mode).empty());
    }
    const std::uint16_t fresh = channel("wlan0").id;
    for (BondingMode mode : {BondingMode::Speed, BondingMode::Redundant, BondingMode::Quality}) {
        for (std::size_t len : {0u, 10u, 199u, 200u, 1400u}) {
            EXPECT_EQ(pick(len, mode), std::vector<std::uint16_t>{fresh}) << len;
        }
    }
}

TEST_F(SchedulerTest, EqualChannelsAlternateStartingAtIndexOne) {
    const std::uint16_t a = channel("eth0").id;
    const std::uint16_t b = channel("wlan0").id;
    EXPECT_EQ(trace(6), (std::vector<std::uint16_t>{b, a, b, a, b, a}));

    // Busy equal channels keep alternating too: equal weights stay equal whatever their scale.
    for (Channel& c : manager.channels) c.tx_bps = 40'000'000;
    EXPECT_EQ(trace(4), (std::vector<std::uint16_t>{b, a, b, a}));
}

TEST_F(SchedulerTest, SharesFollowTheWeights) {
    Channel& fast = channel("eth0", ChannelState::Active);
    Channel& slow = channel("wlan0", ChannelState::Active);
    fast.tx_bps = 50'000'000;
    slow.tx_bps = 5'000'000;
    std::size_t slow_count = 0;
    for (std::uint16_t id : trace(1100)) slow_count += id == slow.id;
    // Round robin would give 550; the weights ask for about a tenth.
    EXPECT_GE(slow_count, 90u);
    EXPECT_LE(slow_count, 120u);

    slow.srtt_us = 300'000;  // a queue builds on the slow path: its weight halves again
    slow_count = 0;
    for (std::uint16_t id : trace(1100)) slow_count += id == slow.id;
    EXPECT_LE(slow_count, 60u);
}

TEST_F(SchedulerTest, CreditSavedOnLargeDatagramsDoesNotBurstOntoTheSlowPath) {
    Channel& fast = channel("eth0", ChannelState::Active);
    Channel& slow = channel("wwan0", ChannelState::Active);
    fast.tx_bps = 50'000'000;
    slow.tx_bps = 5'000'000;
    trace(9);  // the slow path saves up nine tenths of a 1400-byte quantum
    ASSERT_GT(scheduler.deficit(slow.id), 10'000.0f);

    // That credit is twelve 100-byte quanta; the cap lets it take two of them, not twelve in a row.
    std::size_t slow_count = 0;
    for (std::uint16_t id : trace(12, 100)) slow_count += id == slow.id;
    EXPECT_LE(slow_count, 3u);
}

TEST_F(SchedulerTest, TotalLossOnlyThroughTheFallback) {
    Channel& lossy = channel("eth0", ChannelState::Active);
    const std::uint16_t healthy = channel("wlan0").id;
    lossy.loss = 1.0f;
    EXPECT_EQ(PacketScheduler::weight(lossy), 0.0f);
    for (std::uint16_t id : trace(50)) EXPECT_EQ(id, healthy);

    // With every channel at total loss the fallback still spreads datagrams, credit untouched.
    manager.channels.back().loss = 1.0f;
    const std::vector<std::uint16_t> ids = trace(4);
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{lossy.id, healthy, lossy.id, healthy}));
    EXPECT_EQ(scheduler.deficit(lossy.id), 0.0f);
    EXPECT_EQ(scheduler.deficit(healthy), 0.0f);
}

TEST_F(SchedulerTest, ZeroLengthGoesToTheFirstChannelVisited) {
    Channel& lossy = channel("eth0", ChannelState::Active);
    channel("wlan0");
    lossy.loss = 1.0f;
    EXPECT_EQ(trace(1).at(0), manager.channels.back().id);  // cursor 0 -> visits index 1
    EXPECT_EQ(trace(1, 0).at(0), lossy.id);                  // next visit: index 0, quantum 0
}

TEST_F(SchedulerTest, QualitySendsSmallDatagramsOnTheLowestRtt) {
    Channel& near = channel("eth0", ChannelState::Active);
    Channel& far = channel("wlan0", ChannelState::Active);
    Channel& tie = channel("eth1", ChannelState::Active);
    near.srtt_us = 20'000;
    far.srtt_us = 80'000;
    tie.srtt_us = 20'000;
    far.tx_bps = 1'000'000;  // the heaviest weight, so the round robin takes it on its first visit
    EXPECT_EQ(pick(199, BondingMode::Quality), std::vector<std::uint16_t>{near.id});
    EXPECT_EQ(pick(1, BondingMode::Quality), std::vector<std::uint16_t>{near.id});
    // From 200 bytes on it is the weighted round robin, which starts visiting at index 1.
    EXPECT_EQ(pick(200, BondingMode::Quality), std::vector<std::uint16_t>{far.id});
}

TEST_F(SchedulerTest, RedundantReturnsEveryUsableChannelInOrder) {
    const std::uint16_t a = channel("eth0").id;
    channel("eth1", ChannelState::Degraded);
    const std::uint16_t b = channel("wlan0", ChannelState::Active).id;
    const std::uint16_t c = channel("wwan0").id;
    EXPECT_EQ(pick(1400, BondingMode::Redundant), (std::vector<std::uint16_t>{a, b, c}));
    EXPECT_EQ(pick(0, BondingMode::Redundant), (std::vector<std::uint16_t>{a, b, c}));
}

TEST_F(SchedulerTest, CursorStaysInRangeWhenChannelsDropOut) {
    channel("eth0");
    channel("eth1");
    Channel& third = channel("eth2");
    trace(2);  // cursor now at index 2 of three
    third.state = ChannelState::Failed;
    const std::vector<std::uint16_t> ids = trace(4);
    for (std::uint16_t id : ids) EXPECT_NE(id, third.id);
    EXPECT_LT(scheduler.cursor(), 2u);
}

}  // namespace
}  // namespace pellora::bonding
