#include "connection_bench.hpp"
#include "commands/connection_commands.hpp"
#include "commands/connection_watch.hpp"
#include "private_namespaces.hpp"
#include "runtime_test_support.hpp"
#include "socket_fault.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <net/if.h>

#include <future>

#include <sstream>
#include <thread>

namespace pellora::commands {
namespace {

using testing::ConnectionBench;
using testing_support::in_private_namespaces;

constexpr const char* config_route = "POST /functions/v1/generate-client-config";
constexpr const char* token_route = "POST /auth/v1/token";

std::string joined(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const auto& line : lines) text << "\n  " << line;
    return text.str();
}

// "" when the events are exactly `expected`, else both lists.
std::string events_are(const ConnectionBench& bench, const std::vector<std::string>& expected) {
    const auto seen = bench.event_texts();
    if (seen == expected) return "";
    return "events were:" + joined(seen) + "\nexpected:" + joined(expected);
}

TEST(ConnectCommand, FailuresBeforeTheTunnelAreAnnouncedAndLeaveTheStateDisconnected) {
    ConnectionBench bench(false);
    // Signed out: no token anywhere.
    EXPECT_EQ(bench.call("connect").text(), R"("Authentication failed: Not logged in")");
    EXPECT_EQ(events_are(bench, {R"(connection-state-changed "connecting")",
                                 R"(connection-state-changed {"error":{"message":"Authentication failed: Not logged in"}})"}),
              "");
    EXPECT_EQ(bench.call("get_connection_status").text(), R"({"state":"disconnected","info":null,"stats":null})");

    // An entry server the backend does not know: the request fails, nothing was opened.
    ASSERT_TRUE(bench.sign_in());
    const auto unknown = bench.call("connect", {{"entryServerId", "6f1d2c3b-0000-4000-8000-0000000000ff"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.value.get<std::string>().starts_with("Network error: ")) << unknown.text();
    EXPECT_EQ(bench.sessions().size(), 0u);
}

TEST(ConnectCommand, RefreshThatFailsForcesLogoutAndSaysSessionExpired) {
    ConnectionBench bench(false);
    ASSERT_TRUE(bench.sign_in());
    bench.backend->with_state([](fake::BackendState& s) { s.expire_access_tokens(); });
    bench.backend->set_fault(token_route, fake::Fault{400, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(bench.call("connect").text(), R"("Session expired")");
    EXPECT_EQ(events_are(bench, {R"(connection-state-changed "connecting")", "force-logout null",
                                 R"(connection-state-changed {"error":{"message":"Session expired"}})"}),
              "");
    EXPECT_EQ(bench.requests_to(config_route), 1u);
    EXPECT_EQ(bench.call("get_connection_status").text(), R"({"state":"disconnected","info":null,"stats":null})");
}

// A refresh the backend did not turn down (here a 503) is no reason to sign the user out.
TEST(ConnectCommand, RefreshWithoutARefusalKeepsTheSession) {
    ConnectionBench bench(false);
    ASSERT_TRUE(bench.sign_in());
    bench.backend->with_state([](fake::BackendState& s) { s.expire_access_tokens(); });
    bench.backend->set_fault(token_route, fake::Fault{503, R"({"error":"upstream down"})"});
    const auto connect = bench.call("connect");
    EXPECT_FALSE(connect.ok);
    EXPECT_NE(connect.text(), R"("Session expired")");
    bench.backend->clear_requests();
    EXPECT_FALSE(bench.call("fetch_servers").ok);
    for (const auto& event : bench.event_texts()) EXPECT_NE(event, "force-logout null");
    auto state = bench.runtime.block_on(bench.state->read());
    EXPECT_TRUE(state->refresh_token);
}

TEST(ConnectCommand, RejectedArgumentEmitsNothing) {
    ConnectionBench bench(false);
    EXPECT_EQ(bench.call("connect", {{"entryServerId", "abc"}}).text(),
              R"("invalid args `entryServerId` for command `connect`: invalid value: string \"abc\", expected a UUID")");
    EXPECT_EQ(bench.call("login", {{"email", "a@b.c"}}).text(),
              R"("invalid args `password` for command `login`: command login missing required key password")");
    EXPECT_EQ(bench.call("Connect").text(), R"("Command Connect not found")");
    EXPECT_TRUE(bench.sink->events().empty());
}

TEST(ConnectCommand, ConnectStatusDisconnectRoundTrip) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in()) return "login failed";
        const auto connected = bench.call("connect");
        if (!connected.ok) return "connect: " + connected.text();
        if (auto e = events_are(bench, {R"(connection-state-changed "connecting")",
                                        R"(connection-state-changed "connected")"});
            !e.empty()) {
            return e;
        }
        const auto& info = connected.value;
        if (!info["endpoint"].get<std::string>().starts_with("127.0.0.1:")) {
            return "endpoint " + info.dump();
        }
        if (info["bonding_enabled"] != false || info["dns"] != json::OrderedJson({"1.1.1.1", "8.8.8.8"})) {
            return "info " + info.dump();
        }
        if (::if_nametoindex("pellora0") == 0) return "no pellora0";

        // The first heartbeat goes out at once and marks the session row.
        const auto session_id = info["session_id"].get<std::string>();
        if (!pellora::testing::eventually([&] { return bench.requests_to("PATCH /rest/v1/user_sessions") >= 1; })) {
            return "no heartbeat";
        }
        if (bench.sessions().at(0)["id"] != session_id || bench.sessions().at(0)["last_handshake"].is_null()) {
            return "heartbeat did not reach the row: " + bench.sessions().dump();
        }

        const auto first = bench.call("get_connection_status");
        if (first.value["state"] != "connected" || first.value["info"] != info || first.value["stats"].is_null()) {
            return "status " + first.text();
        }
        if (!pellora::testing::eventually([&] {
                return bench.call("get_connection_status").value["stats"]["duration_secs"].get<std::uint64_t>() >
                       first.value["stats"]["duration_secs"].get<std::uint64_t>();
            })) {
            return "duration_secs does not grow";
        }

        const auto events_before = bench.sink->events().size();
        if (bench.call("connect").text() != R"("Already connected")") return "second connect";
        if (bench.sink->events().size() != events_before) return "the refused connect emitted";

        if (bench.call("disconnect").text() != "null") return "disconnect failed";
        if (bench.sessions().at(0)["status"] != "terminated") return "session not terminated: " + bench.sessions().dump();
        if (bench.call("get_connection_status").text() != R"({"state":"disconnected","info":null,"stats":null})") {
            return "status after disconnect";
        }
        // Idle: the failure, with the stored state announced after "disconnecting".
        if (bench.call("disconnect").text() != R"("Not connected")") return "idle disconnect";
        const auto events = bench.event_texts();
        const std::vector<std::string> tail(events.end() - 4, events.end());
        if (tail != std::vector<std::string>{R"(connection-state-changed "disconnecting")",
                                             R"(connection-state-changed "disconnected")",
                                             R"(connection-state-changed "disconnecting")",
                                             R"(connection-state-changed "disconnected")"}) {
            return "disconnect events:" + joined(events);
        }
        return "";
    }));
}

TEST(ConnectCommand, ExpiredAccessTokenIsRefreshedExactlyOnce) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in()) return "login failed";
        bench.backend->with_state([](fake::BackendState& s) { s.expire_access_tokens(); });
        bench.backend->clear_requests();
        const auto connected = bench.call("connect");
        if (!connected.ok) return "connect: " + connected.text();
        if (bench.requests_to(config_route) != 2 || bench.requests_to(token_route) != 1) return "request counts";
        if (auto e = events_are(bench, {R"(connection-state-changed "connecting")",
                                        R"(connection-state-changed "connected")"});
            !e.empty()) {
            return e;
        }
        (void)bench.call("disconnect");
        return "";
    }));
}

TEST(ConnectCommand, TunnelFailureEndsTheBackendSession) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in()) return "login failed";
        if (!bench.call("save_preferences", {{"prefs", {{"bonding_mode", "Turbo"}}}}).ok) return "prefs";
        if (bench.call("connect").text() != R"("Tunnel error: Invalid bonding mode")") return "connect outcome";
        if (auto e = events_are(bench, {R"(connection-state-changed "connecting")",
                                        R"(connection-state-changed {"error":{"message":"Tunnel error: Invalid bonding mode"}})"});
            !e.empty()) {
            return e;
        }
        if (bench.sessions().size() != 1 || bench.sessions().at(0)["status"] != "terminated") {
            return "session left open: " + bench.sessions().dump();
        }
        if (bench.call("get_connection_status").value["state"] != "disconnected") return "stored state";
        return "";
    }));
}

TEST(ConnectCommand, TunnelFailureEndsOnlyASessionTheBackendGave) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in()) return "login failed";
        if (!bench.call("save_preferences", {{"prefs", {{"bonding_mode", "Turbo"}}}}).ok) return "prefs";
        // A usable answer without a session id: the connection gets a made-up one of its own.
        bench.backend->set_fault(config_route, fake::Fault{200, R"({"assigned_ip":"10.66.0.2","wireguard_config":{"peer":{)"
                                                                R"("public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                                                                R"("endpoint":"127.0.0.1:51820"}}})"});
        bench.backend->clear_requests();
        if (bench.call("connect").text() != R"("Tunnel error: Invalid bonding mode")") return "connect outcome";
        if (bench.requests_to("PATCH /rest/v1/user_sessions") != 0) return "a made-up session id was terminated";
        return "";
    }));
}

TEST(LogoutCommand, HoldsNoStateLockWhileTheTerminationRequestHangs) {
    ConnectionBench bench(false);
    ASSERT_TRUE(bench.sign_in());
    {
        auto state = bench.runtime.block_on(bench.state->write());
        ConnectionInfo info;
        info.session_id = *json::parse_uuid("6f1d2c3b-0000-4000-8000-0000000000aa");
        state->connection_info = info;
    }
    fake::Fault hang;
    hang.hold = true;
    bench.backend->set_fault("PATCH /rest/v1/user_sessions", hang);
    // A client that would wait far longer than this test does, so only a lock-free logout lets
    // the status call through.
    ConnectionContext context;
    context.auth.supabase = std::make_shared<supabase::SupabaseClient>(supabase::BackendSettings{
        bench.backend->base_url(), bench.backend->api_key(), bench.backend->ca_pem(), std::chrono::seconds(120),
        std::chrono::seconds(5)});
    context.auth.app_state = bench.state;
    context.auth.secrets = bench.secrets;
    context.auth.events = bench.sink;
    context.tunnel = bench.registry->shared().tunnel;

    const auto executor = bench.runtime.executor();
    auto logged_out = boost::asio::co_spawn(executor, logout(context), boost::asio::use_future);
    ASSERT_TRUE(pellora::testing::eventually([&] { return bench.requests_to("PATCH /rest/v1/user_sessions") == 1; }));
    // A queued writer is what makes the FIFO lock stall later readers behind a held read side.
    auto writer = boost::asio::co_spawn(
        executor, [&]() -> runtime::Task<void> { auto state = co_await bench.state->write(); }, boost::asio::use_future);
    auto status = boost::asio::co_spawn(executor, get_connection_status(context), boost::asio::use_future);
    EXPECT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "status stalled behind logout";
    EXPECT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(logged_out.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the termination still hangs";

    bench.backend->release_held();
    ASSERT_EQ(logged_out.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(logged_out.get().has_value());
    EXPECT_FALSE(bench.secrets->has("access_token"));
}

TEST(LogoutCommand, WhileConnectedTakesTheTunnelDownAndSaysSo) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in()) return "login failed";
        if (!bench.call("connect").ok) return "connect";
        if (bench.call("logout").text() != "null") return "logout";
        if (auto e = events_are(bench, {R"(connection-state-changed "connecting")",
                                        R"(connection-state-changed "connected")",
                                        R"(connection-state-changed "disconnected")"});
            !e.empty()) {
            return e;
        }
        if (::if_nametoindex("pellora0") != 0) return "pellora0 still there";
        if (bench.sessions().at(0)["status"] != "terminated") return "session not terminated";
        if (bench.secrets->has("access_token") || bench.secrets->has("refresh_token")) return "tokens kept";
        if (!bench.secrets->has("wg_private_key")) return "the WireGuard key went too";
        auto state = bench.runtime.block_on(bench.state->read());
        if (state->user || state->access_token || state->refresh_token || state->connection_info) return "state kept";
        return "";
    }));
}

TEST(LogoutCommand, KeyringFailureStillSignsOutInMemory) {
    ConnectionBench bench(false);
    ASSERT_TRUE(bench.sign_in());
    bench.secrets->fail_removes = true;
    EXPECT_EQ(bench.call("logout").text(), R"("Keychain error: Failed to delete 'access_token' from keychain: locked")");
    auto state = bench.runtime.block_on(bench.state->read());
    EXPECT_FALSE(state->user);
    EXPECT_FALSE(state->access_token);
    EXPECT_FALSE(state->refresh_token);
    EXPECT_TRUE(bench.sink->events().empty());
}

TEST(FetchServersCommand, StoresTheListAndRefreshesOnceOn401) {
    ConnectionBench bench(false);
    EXPECT_EQ(bench.call("fetch_servers").text(), R"("Authentication failed: Not logged in")");
    ASSERT_TRUE(bench.sign_in());
    const auto listed = bench.call("fetch_servers");
    ASSERT_TRUE(listed.ok) << listed.text();
    EXPECT_EQ(listed.value.size(), 3u);  // the offline relay is not asked for
    EXPECT_EQ(bench.call("get_recommended_server").value["id"], listed.value[1]["id"]);

    bench.backend->with_state([](fake::BackendState& s) { s.expire_access_tokens(); });
    bench.backend->clear_requests();
    EXPECT_TRUE(bench.call("fetch_servers").ok);
    EXPECT_EQ(bench.requests_to("GET /rest/v1/relay_servers"), 2u);
    EXPECT_EQ(bench.requests_to(token_route), 1u);

    bench.backend->with_state([](fake::BackendState& s) { s.expire_access_tokens(); });
    bench.backend->set_fault(token_route, fake::Fault{400, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(bench.call("fetch_servers").text(), R"("Session expired")");
    EXPECT_EQ(bench.event_texts(), std::vector<std::string>{"force-logout null"});
    auto state = bench.runtime.block_on(bench.state->read());
    EXPECT_EQ(state->servers.size(), 3u);
}

// The relay's socket shut down under a connected tunnel: the loop ends, and the connection becomes
// the error state everywhere instead of a "connected" with nothing behind it.
TEST(ConnectCommand, LoopThatEndsWhileConnectedBecomesTheErrorState) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in() || !bench.call("connect").ok) return "connect";
        sockaddr_in relay{};
        socklen_t length = sizeof(relay);
        ::getsockname(bench.relay_fd, reinterpret_cast<sockaddr*>(&relay), &length);
        if (!testing_support::shut_down_udp_socket_to(ntohs(relay.sin_port))) return "no socket to the relay";

        const std::string error = R"({"error":{"message":"Tunnel error: Relay connection closed"}})";
        const std::string expected_status = R"({"state":)" + error + R"(,"info":null,"stats":null})";
        if (!pellora::testing::eventually([&] { return bench.call("get_connection_status").text() == expected_status; })) {
            return "status: " + bench.call("get_connection_status").text();
        }
        if (bench.event_texts().back() != "connection-state-changed " + error) return "events:" + joined(bench.event_texts());
        if (::if_nametoindex("pellora0") != 0) return "pellora0 still there";
        if (!pellora::testing::eventually([&] { return bench.sessions().at(0)["status"] == "terminated"; })) {
            return "session not ended: " + bench.sessions().dump();
        }
        {
            auto tunnel = bench.registry->shared().tunnel->try_read();
            if (!tunnel || (*tunnel)->is_connected()) return "the manager still counts as connected";
        }
        // A new connection is possible at once.
        if (!bench.call("connect").ok) return "reconnect";
        if (bench.call("get_connection_status").value["state"] != "connected") return "status after reconnect";
        return "";
    }));
}

// What a kill -9 leaves is the journal as it stood while connected; a fresh start with it ends the
// backend session it names (the system part of the undo is the tunnel tests' business).
TEST(StartUp, EndsTheBackendSessionACrashLeftOpen) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in() || !bench.call("connect").ok) return "connect";
        const auto journal = bench.dir / "state" / "saved";
        const auto left = bench.dir / "state" / "left-by-crash.json";
        std::filesystem::copy_file(journal, left);

        SharedObjects fresh = bench.registry->shared();
        fresh.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(
            tunnel::NetworkConfigurator({bench.dir / "resolv.conf", left}));
        undo_earlier_run(bench.runtime, fresh, bench.secrets);
        if (std::filesystem::exists(left)) return "the journal outlived the undo";
        if (!pellora::testing::eventually([&] { return bench.sessions().at(0)["status"] == "terminated"; })) {
            return "session left open: " + bench.sessions().dump();
        }
        (void)bench.call("disconnect");
        return "";
    }));
}

TEST(ShutdownRoutine, TakesARunningTunnelDown) {
    EXPECT_TRUE(in_private_namespaces([]() -> std::string {
        ConnectionBench bench(true);
        if (!bench.sign_in() || !bench.call("connect").ok) return "connect";
        if (!shut_down_connection(bench.runtime, bench.registry->shared())) return "gave up";
        if (::if_nametoindex("pellora0") != 0) return "pellora0 still there";
        if (bench.call("get_connection_status").value["state"] != "disconnected") return "stored state";
        return "";
    }));
}

}  // namespace
}  // namespace pellora::commands
