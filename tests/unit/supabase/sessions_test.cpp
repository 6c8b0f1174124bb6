#include "backend_fixture.hpp"

#include "logging/log.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace pellora::supabase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using fake::Fault;

TEST(SessionTime, FewestFractionDigitsAndUtcOffset) {
    using namespace std::chrono;
    const json::UtcTime base = sys_days{2026y / 5 / 1} + 12h + 30min + 5s;
    struct Case {
        nanoseconds fraction;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "2026-05-01T12:30:05+00:00"},
        {250ms, "2026-05-01T12:30:05.250+00:00"},
        {1ms, "2026-05-01T12:30:05.001+00:00"},
        {1us, "2026-05-01T12:30:05.000001+00:00"},
        {123456us, "2026-05-01T12:30:05.123456+00:00"},
        {1ns, "2026-05-01T12:30:05.000000001+00:00"},
        {999999999ns, "2026-05-01T12:30:05.999999999+00:00"},
    };
    // The text is UTC whatever zone the machine is set to.
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> saved_zone = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const char* zone : {"UTC0", "XYZ-5:30", "ABC+8"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        for (const auto& c : cases) EXPECT_EQ(format_session_time(base + c.fraction), c.text);
    }
    if (saved_zone) {
        ::setenv("TZ", saved_zone->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

class SessionsTest : public BackendTest {
protected:
    void SetUp() override {
        using namespace std::chrono;
        client.set_clock_for_tests([] { return json::UtcTime(sys_days{2026y / 12 / 21} + 11h + 250ms); });
        token = backend.with_state([](fake::BackendState& state) {
            state.add_user("ann@pellora.test", "secret1");
            return state.issue_tokens("ann@pellora.test").first;
        });
        auto config = run(client.generate_client_config(token, "key", std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(config);
        session = *json::parse_uuid((*config)["session_id"].get<std::string>());
        backend.clear_requests();
    }

    fake::Json row() {
        return backend.with_state([](fake::BackendState& state) { return state.user_sessions().at(0); });
    }

    std::string token;
    Uuid session{};
};

TEST_F(SessionsTest, WireForms) {
    ASSERT_TRUE(run(client.session_heartbeat(token, session)));
    ASSERT_TRUE(run(client.terminate_session(token, session)));
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 2u);
    const std::string id = json::format_uuid(session);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].target, "/rest/v1/user_sessions?id=eq." + id + "&status=eq.active");
    EXPECT_EQ(seen[0].body, R"({"last_handshake":"2026-12-21T11:00:00.250+00:00"})");
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(seen[1].target, "/rest/v1/user_sessions?id=eq." + id);
    EXPECT_EQ(seen[1].body, R"({"disconnected_at":"2026-12-21T11:00:00.250+00:00","status":"terminated"})");
    for (const auto& request : seen) {
        EXPECT_THAT(our_headers(request), ElementsAre("apikey", "Authorization", "Content-Type", "Prefer"));
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
        EXPECT_EQ(request.header("Prefer"), "return=minimal");
    }
}

TEST_F(SessionsTest, HeartbeatStampsOnlyAnActiveSessionAndTerminationSetsBothColumns) {
    EXPECT_TRUE(row()["last_handshake"].is_null());
    ASSERT_TRUE(run(client.session_heartbeat(token, session)));
    EXPECT_EQ(row()["last_handshake"], "2026-12-21T11:00:00.250+00:00");

    logging::CaptureSink logs;
    ASSERT_TRUE(run(client.terminate_session(token, session)));
    EXPECT_EQ(row()["status"], "terminated");
    EXPECT_EQ(row()["disconnected_at"], "2026-12-21T11:00:00.250+00:00");
    auto info = logs.with_message("Session terminated in database");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("session_id"), json::format_uuid(session));

    using namespace std::chrono;
    client.set_clock_for_tests([] { return json::UtcTime(sys_days{2026y / 12 / 22}); });
    ASSERT_TRUE(run(client.session_heartbeat(token, session)));
    EXPECT_EQ(row()["last_handshake"], "2026-12-21T11:00:00.250+00:00");
}

TEST_F(SessionsTest, RefusalsAreLoggedAndCountAsDone) {
    logging::CaptureSink logs;
    backend.set_fault("PATCH /rest/v1/user_sessions", Fault{401, R"({"message":"JWT expired"})"});
    EXPECT_TRUE(run(client.session_heartbeat(token, session)));
    EXPECT_TRUE(run(client.terminate_session(token, session)));
    auto heartbeat = logs.with_message("Session heartbeat failed");
    ASSERT_EQ(heartbeat.size(), 1u);
    EXPECT_EQ(heartbeat[0].level, logging::Level::Warn);
    EXPECT_EQ(heartbeat[0].field("status"), "401");
    EXPECT_EQ(heartbeat[0].field("body"), R"({"message":"JWT expired"})");
    EXPECT_EQ(heartbeat[0].field("session_id"), json::format_uuid(session));
    auto terminate = logs.with_message("Failed to terminate session");
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(terminate[0].field("status"), "401");
    EXPECT_TRUE(logs.with_message("Session terminated in database").empty());
}

TEST_F(SessionsTest, NoAnswerIsANetworkErrorWithoutLogLine) {
    SupabaseClient offline(BackendSettings{"https://127.0.0.1:9", backend.api_key(), backend.ca_pem(), 2s, 2s});
    logging::CaptureSink logs;
    auto heartbeat = run(offline.session_heartbeat(token, session));
    auto terminate = run(offline.terminate_session(token, session));
    ASSERT_FALSE(heartbeat);
    ASSERT_FALSE(terminate);
    EXPECT_EQ(terminate.error().kind(), AppError::Kind::Network);
    EXPECT_THAT(terminate.error().message(), StartsWith("Network error: error sending request for url (https://127.0.0.1:9/rest/v1/user_sessions?id=eq."));
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace pellora::supabase::testing

#include "supabase/heartbeat_task.hpp"

namespace pellora::supabase::testing {
namespace {

class HeartbeatTaskTest : public SessionsTest {
protected:
    void connect_state(Uuid current_session) {
        auto set = [](SharedAppState state, Uuid id, std::string access) -> runtime::Task<void> {
            auto guard = co_await state->write();
            guard->connection_state = ConnectionState::connected();
            ConnectionInfo info;
            info.session_id = id;
            guard->connection_info = info;
            guard->access_token = access;
        };
        run(set(app_state, current_session, token));
    }

    std::future<void> start(std::chrono::milliseconds interval) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        auto task = [](std::shared_ptr<SupabaseClient> client, SharedAppState state, Uuid id,
                       std::chrono::milliseconds every, std::shared_ptr<std::promise<void>> done) -> runtime::Task<void> {
            co_await run_session_heartbeat(client, state, id, every);
            done->set_value();
        };
        runtime.spawn_detached(task(shared_client, app_state, session, interval, done), "heartbeat");
        return future;
    }

    std::size_t heartbeats() { return backend.requests_to("PATCH /rest/v1/user_sessions").size(); }

    SharedAppState app_state = new_shared_state();
    std::shared_ptr<SupabaseClient> shared_client = std::make_shared<SupabaseClient>(settings_for(backend));
};

TEST_F(HeartbeatTaskTest, ReportsWhileItsSessionIsCurrentAndEndsWhenItIsNot) {
    logging::CaptureSink logs;
    connect_state(session);
    auto ended = start(20ms);
    while (heartbeats() < 3) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(row()["last_handshake"].is_null());

    // A reconnect: the state is connected again, but to another session.
    connect_state(Uuid{{1}});
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(logs.with_message("Heartbeat loop exiting — no longer connected").size(), 1u);
}

TEST_F(HeartbeatTaskTest, HoldsNoStateLockWhileARequestIsOnItsWay) {
    connect_state(session);
    Fault held;
    held.hold = true;
    held.times = 1;
    backend.set_fault("PATCH /rest/v1/user_sessions", held);
    auto ended = start(20ms);
    while (heartbeats() < 1) std::this_thread::sleep_for(5ms);
    // The first report is still waiting for its answer; a writer must get the lock now.
    EXPECT_TRUE(app_state->try_write().has_value());
    auto set_disconnected = [](SharedAppState state) -> runtime::Task<void> {
        auto guard = co_await state->write();
        guard->connection_state = ConnectionState::disconnected();
    };
    run(set_disconnected(app_state));
    backend.release_held();
    // Ends at its next look; its client must not outlive the runtime's executor with a request out.
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(heartbeats(), 1u);
}

}  // namespace
}  // namespace pellora::supabase::testing
