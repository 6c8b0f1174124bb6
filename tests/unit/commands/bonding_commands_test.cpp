#include "commands/bonding_commands.hpp"

#include "connection_bench.hpp"
#include "private_namespaces.hpp"
#include "registry_fixture.hpp"
#include "tunnel/bonding/bonding_layer.hpp"
#include "tunnel/bonding/channel_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace pellora::commands {
namespace {

using testing::ConnectionBench;
using testing::RegistryHarness;
using testing::TemporaryDataHome;
using testing_support::in_private_namespaces;

std::string saved_mode(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false).value("bonding_mode", "<unreadable>");
}

// Without any bonded connection: nothing to list, nothing to toggle, and the mode is only saved.
TEST(BondingCommands, WithoutABondedConnection) {
    TemporaryDataHome home;
    SharedObjects shared;
    shared.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>();
    RegistryHarness harness(shared);
    register_bonding_commands(harness.registry);

    EXPECT_EQ(harness.call("get_bonding_status").text(), "[]");
    EXPECT_EQ(harness.call("toggle_channel_enabled", {{"channelId", 3}, {"enabled", false}}).text(), "null");
    EXPECT_EQ(harness.call("set_bonding_mode", {{"mode", "speed"}}).text(), "null");
    EXPECT_EQ(saved_mode(home.file("preferences.json")), "speed");

    // An unreadable file gives way to the defaults with the new mode.
    std::ofstream(home.file("preferences.json")) << "{not json";
    EXPECT_EQ(harness.call("set_bonding_mode", {{"mode", "Quality"}}).text(), "null");
    std::ifstream in(home.file("preferences.json"));
    const auto saved = nlohmann::json::parse(in);
    EXPECT_EQ(saved["bonding_mode"], "Quality");
    EXPECT_EQ(saved["theme"], "system");

    EXPECT_EQ(harness.call("toggle_channel_enabled", {{"channelId", 70000}, {"enabled", true}}).text(),
              "\"invalid args `channelId` for command `toggle_channel_enabled`: invalid value: integer `70000`, "
              "expected u16\"");
}

TEST(BondingCommands, ChannelStatusFigures) {
    bonding::Channel channel(7, "wwan0", bonding::InterfaceType::Cellular, nullptr, {});
    channel.srtt_us = 92'500;
    channel.tx_bps = 1'999'999;
    channel.loss = 0.25f;
    channel.state = bonding::ChannelState::Disabled;
    json::OrderedJson out = channel_status_of(channel);
    EXPECT_EQ(out.dump(), R"({"id":7,"name":"wwan0","interface_type":"Cellular","state":"Disabled","rtt_ms":92,)"
                          R"("throughput_kbps":1999,"loss_pct":25.0,"enabled":false})");
}

// Two veth ends stand for two physical paths; a silent socket stands for the aggregator, so that
// no ICMP error races the first handshake.
std::string make_two_paths() {
    for (const char* command : {"ip link add eth0 type veth peer name wlan0", "ip addr add 10.1.0.1/24 dev eth0",
                                "ip addr add 10.1.0.2/24 dev wlan0", "ip link set eth0 up", "ip link set wlan0 up"}) {
        if (std::system(command) != 0) return std::string("failed: ") + command;
    }
    return "";
}

// One field of the channel on `name`, as JSON text.
std::string field_of(const CommandAnswer& answer, std::string_view name, const char* key) {
    if (!answer.value.is_array()) return "<no list>";
    for (const auto& channel : answer.value) {
        if (channel["name"] == name) return channel[key].dump();
    }
    return "<missing>";
}

TEST(BondingCommands, ThroughTheDispatchAroundABondedConnection) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        if (auto failed = make_two_paths(); !failed.empty()) return failed;
        const int aggregator = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(51830);
        address.sin_addr.s_addr = htonl(0x0A010002);
        if (::bind(aggregator, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return "aggregator bind";

        ConnectionBench bench(true, nullptr, 0x0A010002);
        if (!bench.sign_in()) return "login failed";
        if (bench.call("get_bonding_status").text() != "[]") return "channels before any bonded connect";
        if (bench.call("set_bonding_mode", {{"mode", "Speed"}}).text() != "null") return "set Speed";
        const auto connected = bench.call("connect");
        if (!connected.ok || connected.value["bonding_enabled"] != true) return "bonded connect: " + connected.text();

        auto status = bench.call("get_bonding_status");
        if (status.value.size() != 2) return "status " + status.text();
        if (field_of(status, "eth0", "interface_type") != R"("Ethernet")" ||
            field_of(status, "wlan0", "interface_type") != R"("WiFi")" ||
            field_of(status, "eth0", "state") != R"("Initializing")") {
            return "channels " + status.text();
        }
        // Ids count from 1 in the order the system lists the interfaces.
        const int eth0 = std::stoi(field_of(status, "eth0", "id"));
        const int wlan0 = std::stoi(field_of(status, "wlan0", "id"));
        if (eth0 + wlan0 != 3) return "ids " + status.text();
        auto tunnel = bench.registry->shared().tunnel;
        auto layer = bench.runtime.block_on([&]() -> runtime::Task<std::shared_ptr<bonding::BondingLayer>> {
            auto manager = co_await tunnel->read();
            co_return manager->bonding_layer();
        }());
        if (bench.call("set_bonding_mode", {{"mode", "Redundant"}}).text() != "null") return "set Redundant";
        if (layer->mode() != bonding::BondingMode::Redundant) return "the running layer kept its mode";
        if (bench.call("set_bonding_mode", {{"mode", "speed"}}).text() != R"("Config error: Invalid bonding mode")") {
            return "lower-case mode with a running layer";
        }
        if (layer->mode() != bonding::BondingMode::Redundant) return "an invalid mode changed the layer";
        if (saved_mode(user_data_home().value() / "pellora" / "preferences.json") != "speed") return "invalid mode not saved";

        if (bench.call("toggle_channel_enabled", {{"channelId", eth0}, {"enabled", false}}).text() != "null") {
            return "disable";
        }
        status = bench.call("get_bonding_status");
        if (field_of(status, "eth0", "state") != R"("Disabled")" || field_of(status, "eth0", "enabled") != "false") {
            return "disabled channel " + status.text();
        }
        if (bench.call("disconnect").text() != "null") return "disconnect";

        // The layer is shut down: nothing moves the records any more, so the test may set them.
        {
            std::lock_guard lock(layer->registry()->mutex);
            layer->registry()->manager.find(static_cast<std::uint16_t>(wlan0))->state = bonding::ChannelState::Failed;
        }
        status = bench.call("get_bonding_status");
        if (status.value.size() != 2) return "channels gone after disconnect: " + status.text();
        if (bench.call("toggle_channel_enabled", {{"channelId", wlan0}, {"enabled", true}}).text() != "null") return "enable";
        if (field_of(bench.call("get_bonding_status"), "wlan0", "state") != R"("Active")") return "Failed not made Active";
        if (field_of(bench.call("get_bonding_status"), "eth0", "state") != R"("Disabled")") return "eth0 left Disabled";
        if (bench.call("toggle_channel_enabled", {{"channelId", 9}, {"enabled", false}}).text() != "null") {
            return "unknown id";
        }

        if (bench.call("set_bonding_mode", {{"mode", "None"}}).text() != R"("Config error: Invalid bonding mode")") {
            return "None with a stored layer";
        }
        if (!bench.call("connect").ok) return "direct connect";
        if (bench.call("get_bonding_status").text() != "[]") return "channels after a direct connect";
        (void)bench.call("disconnect");
        ::close(aggregator);
        return "";
    }));
}

}  // namespace
}  // namespace pellora::commands
