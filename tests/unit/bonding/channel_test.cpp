#include "tunnel/bonding/channel_manager.hpp"
#include "tunnel/bonding/control_datagrams.hpp"

#include "fakes.hpp"
#include "logging/log.hpp"

#include <gtest/gtest.h>

namespace pellora::bonding {
namespace {

TEST(ChannelManager, ClassifiesInterfacesByLowerCaseName) {
    struct Case {
        const char* name;
        InterfaceType type;
    };
    const Case cases[] = {
        {"enp3s0", InterfaceType::Ethernet}, {"eth0", InterfaceType::Ethernet},  {"ETH1", InterfaceType::Ethernet},
        {"wlan0", InterfaceType::WiFi},      {"Wi-Fi", InterfaceType::WiFi},     {"wwan0", InterfaceType::Cellular},
        {"rmnet_data0", InterfaceType::Cellular}, {"docker0", InterfaceType::Unknown}, {"e", InterfaceType::Unknown},
        {"", InterfaceType::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(ChannelManager::classify_interface(c.name), c.type) << c.name;
}

TEST(ChannelManager, NumbersChannelsFromOneAndStartsThemFresh) {
    logging::CaptureSink logs;
    testing::FakeClock clock;
    ChannelManager manager = testing::make_manager();
    Channel& first = testing::add(manager, "eth0", clock);
    clock.advance(std::chrono::seconds(3));
    Channel& second = testing::add(manager, "wlan0", clock);
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(second.id, 2);
    EXPECT_EQ(manager.next_id, 3);
    EXPECT_EQ(&first, manager.find(1));  // earlier channels stay in place
    EXPECT_EQ(manager.find_by_name("wlan0"), &second);
    EXPECT_EQ(manager.find(7), nullptr);

    EXPECT_EQ(second.interface_type, InterfaceType::WiFi);
    EXPECT_EQ(second.state, ChannelState::Initializing);
    EXPECT_EQ(second.srtt_us, 100'000u);
    EXPECT_EQ(second.rate_window_start, clock.now());
    EXPECT_EQ(to_string(second.state), "Initializing");

    const auto created = logs.with_message("Bonding channel created with interface pinning");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[1].field("interface"), "wlan0");
    EXPECT_EQ(created[1].field("ip"), "10.0.0.2");
    EXPECT_EQ(created[1].field("channel_id"), "2");

    manager.next_id = 0xFFFF;
    EXPECT_EQ(testing::add(manager, "wwan0", clock).id, 0xFFFF);
    EXPECT_EQ(manager.next_id, 0);
}

TEST(ControlDatagrams, AnnounceCarriesSpeedAndAControlHeader) {
    ostrelwire::SessionToken token{};
    token[0] = 0xAB;
    const auto datagram = announce_datagram(token, 4, "eth0", InterfaceType::Ethernet);
    ASSERT_EQ(datagram.size(), 16u + 42u);
    auto header = ostrelwire::BondingHeader::read_from(datagram);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (ostrelwire::BondingHeader{.flags = ostrelwire::FLAG_CONTROL, .channel_id = 4, .payload_len = 42}));
    auto message = ostrelwire::decode(std::span(datagram).subspan(16));
    ASSERT_TRUE(message);
    const auto& announce = std::get<ostrelwire::ChannelAnnounce>(*message);
    EXPECT_EQ(announce.session_token, token);
    EXPECT_EQ(announce.channel, (ostrelwire::ChannelInfo{4, "eth0", InterfaceType::Ethernet}));
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.end() - 4, datagram.end()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace pellora::bonding
