#include "commands/server_commands.hpp"

#include "http_stub.hpp"
#include "refusing_port.hpp"
#include "registry_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellora::commands {
namespace {

RelayServer relay(std::string hostname, std::string status, std::int32_t current, std::int32_t max) {
    RelayServer server;
    server.hostname = std::move(hostname);
    server.status = std::move(status);
    server.current_clients = current;
    server.max_clients = max;
    return server;
}

TEST(RecommendedServer, LeastLoadedOnlineRelayWithTiesToTheEarlier) {
    struct Case {
        const char* what;
        std::vector<RelayServer> servers;
        std::optional<std::string> chosen;
    };
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {"no relays", {}, std::nullopt},
        {"equal loads keep the first; degraded never counts",
         {relay("A", "online", 50, 100), relay("B", "online", 1, 2), relay("C", "degraded", 0, 100)}, "A"},
        {"status is case-sensitive", {relay("A", "Online", 0, 100)}, std::nullopt},
        {"no capacity is load 100", {relay("A", "online", 0, 0), relay("B", "online", 99, 100)}, "B"},
        {"no capacity wins among equals when first", {relay("A", "online", 0, 0), relay("B", "online", 1, 1)}, "A"},
        {"truncation makes 2 and 3 of 200 equal", {relay("A", "online", 3, 200), relay("B", "online", 2, 200)}, "A"},
        {"a lower load later wins", {relay("A", "online", 2, 3), relay("B", "online", 1, 3)}, "B"},
        {"large counts do not overflow", {relay("A", "online", big, big), relay("B", "online", big / 2, big)}, "B"},
    };
    for (const auto& c : cases) {
        const auto chosen = recommend_server(c.servers);
        EXPECT_EQ(chosen ? std::optional(chosen->hostname) : std::nullopt, c.chosen) << c.what;
    }
    EXPECT_EQ(relay_load(relay("A", "online", big, big)), 100);
    EXPECT_EQ(relay_load(relay("A", "online", 1, 3)), 33);
    EXPECT_EQ(relay_load(relay("A", "online", 5, -1)), 100);
}

TEST(UserLocationAnswers, MissingOrMistypedMembersTakeDefaults) {
    EXPECT_EQ(location_from_primary(nlohmann::json::parse(R"({"lat":59,"lon":10.75,"city":"Oslo","countryCode":"NO"})")),
              (UserLocation{59.0, 10.75, "Oslo", "NO"}));
    EXPECT_EQ(location_from_primary(nlohmann::json::parse(R"({"status":"fail","lat":"59","city":null})")),
              (UserLocation{0.0, 0.0, "Unknown", "??"}));
    EXPECT_EQ(location_from_fallback(nlohmann::json::parse(R"({"latitude":-33.9,"longitude":18,"city":"Cape Town","country_code":"ZA"})")),
              (UserLocation{-33.9, 18.0, "Cape Town", "ZA"}));
    EXPECT_EQ(location_from_fallback(nlohmann::json::parse("[1,2]")), (UserLocation{0.0, 0.0, "Unknown", "??"}));
}

struct LocationCase {
    const char* what;
    std::optional<std::pair<unsigned, std::string>> primary;  // none: nothing listens
    std::optional<std::pair<unsigned, std::string>> fallback;
    std::string answer;
    bool fallback_asked;
};

TEST(GetUserLocation, AsksTheServicesInTurn) {
    const LocationCase cases[] = {
        {"primary answers",
         std::pair{200u, std::string(R"({"lat":1.5,"lon":2,"city":"X","countryCode":"XX"})")},
         std::pair{200u, std::string(R"({"latitude":9})")},
         R"({"latitude":1.5,"longitude":2.0,"city":"X","country_code":"XX"})", false},
        {"primary answers without members: not judged further",
         std::pair{200u, std::string(R"({"message":"quota"})")}, std::pair{200u, std::string(R"({"latitude":9})")},
         R"({"latitude":0.0,"longitude":0.0,"city":"Unknown","country_code":"??"})", false},
        {"primary refuses, fallback answers", std::pair{503u, std::string("{}")},
         std::pair{200u, std::string(R"({"latitude":3,"longitude":4.25,"city":"Y","country_code":"YY"})")},
         R"({"latitude":3.0,"longitude":4.25,"city":"Y","country_code":"YY"})", true},
        {"primary not JSON, fallback answers", std::pair{200u, std::string("<html>")},
         std::pair{200u, std::string(R"({"city":"Z"})")},
         R"({"latitude":0.0,"longitude":0.0,"city":"Z","country_code":"??"})", true},
        {"primary unreachable, fallback 429", std::nullopt, std::pair{429u, std::string(R"({"error":true})")},
         R"("Network error: Failed to get user location from all providers")", true},
    };
    for (const auto& c : cases) {
        std::optional<testing::HttpStub> primary, fallback;
        if (c.primary) primary.emplace(c.primary->first, c.primary->second);
        if (c.fallback) fallback.emplace(c.fallback->first, c.fallback->second);
        GeolocationSettings settings;
        const pellora::testing::RefusingPort refusing;
        settings.primary_base_url =
            primary ? primary->base_url() : "http://127.0.0.1:" + std::to_string(refusing.port());
        settings.fallback_base_url = fallback->base_url();
        testing::RegistryHarness harness;
        register_server_commands(harness.registry, settings);
        EXPECT_EQ(harness.call("get_user_location").text(), c.answer) << c.what;
        if (primary) {
            EXPECT_EQ(primary->targets(), std::vector<std::string>{"/json/?fields=lat,lon,city,countryCode"}) << c.what;
        }
        EXPECT_EQ(fallback->targets(), c.fallback_asked ? std::vector<std::string>{"/json/"} : std::vector<std::string>{})
            << c.what;
    }
}

TEST(ServerCommandsOverState, RecommendAndPingReadTheStoredList) {
    auto state = new_shared_state();
    testing::RegistryHarness harness(SharedObjects{.app_state = state});
    register_server_commands(harness.registry, {});
    EXPECT_EQ(harness.call("get_recommended_server").text(), "null");
    EXPECT_EQ(harness.call("ping_servers").text(), "[]");
    {
        auto write = harness.runtime.block_on(state->write());
        write->servers = {relay("busy", "online", 9, 10), relay("idle", "online", 0, 10)};
    }
    const auto answer = harness.call("get_recommended_server");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["hostname"], "idle");
    EXPECT_EQ(answer.value.begin().key(), "id");
}

}  // namespace
}  // namespace pellora::commands
