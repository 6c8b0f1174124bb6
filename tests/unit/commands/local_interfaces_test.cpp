#include "commands/local_interfaces.hpp"

#include <gtest/gtest.h>

namespace pellora::commands {
namespace {

using boost::asio::ip::make_address;

TEST(LocalInterfaces, SkipsLoopbackTunnelsVirtualAdaptersAndNonIpv4) {
    const std::vector<InterfaceAddress> entries = {
        {"lo", make_address("127.0.0.1")},
        {"eth0", std::nullopt},  // link-layer entry
        {"eth0", make_address("192.168.1.10")},
        {"eth0", make_address("192.168.1.11")},
        {"wlan0", make_address("fe80::1")},
        {"wlan0", make_address("10.0.0.5")},
        {"wwan0", make_address("100.64.0.2")},
        {"tun0", make_address("10.8.0.2")},
        {"TUN1", make_address("10.8.0.3")},
        {"pellora0", make_address("10.66.0.2")},
        {"utun3", make_address("10.9.0.1")},
        {"wg0", make_address("10.7.0.1")},
        {"vEthernet0", make_address("172.20.0.1")},
        {"lo2", make_address("10.1.1.1")},
        {"MyWintunAdapter", make_address("10.2.2.2")},
        {"v6only", make_address("2001:db8::5")},
        {"docker0", make_address("127.1.2.3")},
        {"br0", make_address("172.17.0.1")},
    };
    const std::vector<LocalInterface> expected = {
        {"eth0", bonding::InterfaceType::Ethernet, "192.168.1.10"},
        {"wlan0", bonding::InterfaceType::WiFi, "10.0.0.5"},
        {"wwan0", bonding::InterfaceType::Cellular, "100.64.0.2"},
        {"br0", bonding::InterfaceType::Unknown, "172.17.0.1"},
    };
    EXPECT_EQ(select_local_interfaces(entries), expected);
}

TEST(LocalInterfaces, WritesNameTypeAndAddressInOrder) {
    const json::OrderedJson written = LocalInterface{"wlan0", bonding::InterfaceType::WiFi, "10.0.0.5"};
    EXPECT_EQ(written.dump(), R"({"name":"wlan0","interface_type":"WiFi","ip":"10.0.0.5"})");
}

TEST(LocalInterfaces, SystemListHasLoopbackButItIsNeverSelected) {
    const auto entries = read_interface_addresses();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.name == "lo"; }));
    for (const auto& selected : select_local_interfaces(entries)) EXPECT_NE(selected.name, "lo");
}

}  // namespace
}  // namespace pellora::commands
