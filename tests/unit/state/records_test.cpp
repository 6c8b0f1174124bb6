#include "runtime/runtime.hpp"
#include "state/app_preferences.hpp"
#include "state/app_state.hpp"
#include "state/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace pellora {
namespace {

Uuid uuid(std::string_view text) { return *json::parse_uuid(text); }

ServerSummary summary(std::string_view id, std::string city, std::string region) {
    return {uuid(id), "relay-" + city, std::move(city), std::move(region), "DE"};
}

ConnectionInfo sample_info() {
    ConnectionInfo info;
    info.session_id = uuid("00000000-0000-4000-8000-00000000000A");
    info.assigned_ip = "10.64.0.2";
    info.server_public_key = "cHVibGlj";
    info.endpoint = "203.0.113.10:51820";
    info.entry_server = summary("00000000-0000-4000-8000-000000000001", "Berlin", "eu-central");
    info.exit_server = summary("00000000-0000-4000-8000-000000000002", "Munich", "eu-south");
    info.relay_path = {info.entry_server.id, info.exit_server.id};
    info.dns = {"10.64.0.1"};
    return info;
}

std::string compact(const json::OrderedJson& value) { return json::to_compact_text(value).value(); }

TEST(Records, ConnectionStateForms) {
    struct Case {
        ConnectionState state;
        std::string_view json;
    };
    const Case cases[] = {
        {ConnectionState::disconnected(), R"("disconnected")"},
        {ConnectionState::connecting(), R"("connecting")"},
        {ConnectionState::connected(), R"("connected")"},
        {ConnectionState::disconnecting(), R"("disconnecting")"},
        {ConnectionState::reconnecting(), R"("reconnecting")"},
        {ConnectionState::error("Tunnel error: no route"), R"({"error":{"message":"Tunnel error: no route"}})"},
        {ConnectionState::error("say \"no\"\n"), R"({"error":{"message":"say \"no\"\n"}})"},
        {ConnectionState::error(""), R"({"error":{"message":""}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(c.state), c.json);
    }
    EXPECT_EQ(ConnectionState{}, ConnectionState::disconnected());
}

TEST(Records, WrittenInTableOrder) {
    ConnectionInfo with_token = sample_info();
    with_token.bonding_enabled = true;
    with_token.bonding_session_token = "tok";

    RelayServer relay{uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b"), "de-fra-01", "eu-central", "Frankfurt", "DE",
                      "203.0.113.10", 51820, 443, 12, 250, "online", 50.5, 8.25};
    RelayServer lost = relay;
    lost.latitude = std::numeric_limits<double>::quiet_NaN();
    lost.longitude = -std::numeric_limits<double>::infinity();

    const std::string info_text =
        R"({"session_id":"00000000-0000-4000-8000-00000000000a","assigned_ip":"10.64.0.2",)"
        R"("server_public_key":"cHVibGlj","endpoint":"203.0.113.10:51820",)"
        R"("entry_server":{"id":"00000000-0000-4000-8000-000000000001","hostname":"relay-Berlin","city":"Berlin","region":"eu-central","country_code":"DE"},)"
        R"("exit_server":{"id":"00000000-0000-4000-8000-000000000002","hostname":"relay-Munich","city":"Munich","region":"eu-south","country_code":"DE"},)"
        R"("relay_path":["00000000-0000-4000-8000-000000000001","00000000-0000-4000-8000-000000000002"],)"
        R"("dns":["10.64.0.1"],)";
    const std::string relay_head =
        R"({"id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","hostname":"de-fra-01","region":"eu-central","city":"Frankfurt",)"
        R"("country_code":"DE","public_ip":"203.0.113.10","wireguard_port":51820,"quic_port":443,)"
        R"("current_clients":12,"max_clients":250,"status":"online",)";

    struct Case {
        std::string name;
        json::OrderedJson value;
        std::string json;
    };
    const Case cases[] = {
        {"info without bonding token", sample_info(), info_text + R"("bonding_enabled":false,"bonding_session_token":null})"},
        {"info with bonding token", with_token, info_text + R"("bonding_enabled":true,"bonding_session_token":"tok"})"},
        {"relay", relay, relay_head + R"("latitude":50.5,"longitude":8.25})"},
        {"relay with non-finite position", lost, relay_head + R"("latitude":null,"longitude":null})"},
        {"user", UserProfile{uuid("6F1C2A4E3B5D4E7F8A9B0C1D2E3F4A5B"), "a@example.org"},
         R"({"id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","email":"a@example.org"})"},
        {"location", UserLocation{52, 13.4, "Berlin", "DE"},
         R"({"latitude":52.0,"longitude":13.4,"city":"Berlin","country_code":"DE"})"},
        {"location unknown", UserLocation{std::numeric_limits<double>::quiet_NaN(), 0, "", ""},
         R"({"latitude":null,"longitude":0.0,"city":"","country_code":""})"},
        {"latency", ServerLatency{uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b"), 18446744073709551615ull},
         R"({"server_id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","latency_ms":18446744073709551615})"},
        {"recent", RecentConnection{uuid("6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b"), "Oslo", "NO", "2024-05-01 10:00"},
         R"({"server_id":"6f1c2a4e-3b5d-4e7f-8a9b-0c1d2e3f4a5b","city":"Oslo","country_code":"NO","connected_at":"2024-05-01 10:00"})"},
        {"stats not connected", ConnectionStats{}, R"({"bytes_tx":0,"bytes_rx":0,"duration_secs":0,"connected_since":null})"},
        {"stats connected",
         ConnectionStats{1, 2, 3, UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8}}},
         R"({"bytes_tx":1,"bytes_rx":2,"duration_secs":3,"connected_since":"2024-05-01T08:00:00Z"})"},
        {"preferences", AppPreferences{},
         R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
         R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,"bonding_mode":"None","theme":"system"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(c.value), c.json);
    }
}

TEST(Records, StatusOfAFreshStateAndOfAConnection) {
    const AppState fresh;
    const ConnectionStatus idle{fresh.connection_state, fresh.connection_info, std::nullopt};
    EXPECT_EQ(compact(idle), R"({"state":"disconnected","info":null,"stats":null})");

    const ConnectionStatus up{ConnectionState::connected(), sample_info(), ConnectionStats{10, 20, 30, std::nullopt}};
    const std::string text = compact(up);
    EXPECT_TRUE(text.starts_with(R"({"state":"connected","info":{"session_id":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("stats":{"bytes_tx":10,"bytes_rx":20,"duration_secs":30,"connected_since":null}})")) << text;
}

TEST(Records, Rfc3339FractionIsTheShortestExactOne) {
    using namespace std::chrono;
    const UtcTime base{sys_days{year{2024} / 5 / 1} + hours{12} + minutes{30} + seconds{5}};
    struct Case {
        UtcTime time;
        std::string_view text;
    };
    const Case cases[] = {
        {base, "2024-05-01T12:30:05Z"},
        {base + milliseconds{250}, "2024-05-01T12:30:05.250Z"},
        {base + milliseconds{1}, "2024-05-01T12:30:05.001Z"},
        {base + microseconds{1500}, "2024-05-01T12:30:05.001500Z"},
        {base + microseconds{1}, "2024-05-01T12:30:05.000001Z"},
        {base + nanoseconds{1}, "2024-05-01T12:30:05.000000001Z"},
        {base + nanoseconds{123456789}, "2024-05-01T12:30:05.123456789Z"},
        {base + nanoseconds{120000}, "2024-05-01T12:30:05.000120Z"},
        {UtcTime{}, "1970-01-01T00:00:00Z"},
        {UtcTime{} - milliseconds{500}, "1969-12-31T23:59:59.500Z"},
        {UtcTime{sys_days{year{2024} / 2 / 29}} + hours{24} - nanoseconds{1}, "2024-02-29T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::format_rfc3339(c.time), c.text);
    }
}

TEST(Records, WritingInvalidUtf8FailsInsteadOfThrowing) {
    const auto text = json::write_compact(UserProfile{Uuid{}, "\xff"});
    ASSERT_TRUE(text.has_error());
    EXPECT_NE(text.error().message.find("invalid UTF-8"), std::string::npos) << text.error().message;
}

TEST(AppState, NewSharedStateStartsEmptyAndIsShared) {
    const SharedAppState state = new_shared_state();
    runtime::Runtime runtime(2);
    runtime.block_on([](SharedAppState shared) -> runtime::Task<void> {
        auto guard = co_await shared->read();
        EXPECT_EQ(guard->connection_state, ConnectionState::disconnected());
        EXPECT_FALSE(guard->connection_info.has_value());
        EXPECT_FALSE(guard->user.has_value());
        EXPECT_TRUE(guard->servers.empty());
        EXPECT_FALSE(guard->access_token.has_value());
        EXPECT_FALSE(guard->refresh_token.has_value());
    }(state));
    runtime.block_on([](SharedAppState shared) -> runtime::Task<void> {
        auto guard = co_await shared->write();
        guard->connection_state = ConnectionState::connecting();
    }(state));
    EXPECT_EQ(state->try_read().value()->connection_state, ConnectionState::connecting());
    EXPECT_NE(new_shared_state(), state);
}

}  // namespace
}  // namespace pellora
