#include "commands/auth_commands.hpp"

#include "backend_fixture.hpp"
#include "fake_secret_store.hpp"
#include "logging/log.hpp"

#include <gmock/gmock.h>

#include <future>

namespace pellora::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using fake::Fault;
using supabase::testing::FakeSecretStore;
using supabase::testing::settings_for;

class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, nlohmann::json payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events) out.push_back(name);
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

constexpr const char* ann = "ann@pellora.test";
constexpr const char* ann_password = "secret 1";

class AuthCommandsTest : public ::testing::Test {
public:
    AuthCommandsTest() {
        ann_id = backend.with_state([](fake::BackendState& state) { return state.add_user(ann, ann_password); });
        context.supabase = supabase;
        context.app_state = new_shared_state();
        context.pkce_state = std::make_shared<runtime::AsyncMutex<PkceState>>();
        context.events = events;
        context.secrets = secrets;
        context.open_browser = [this](const std::string& url) -> Result<void> {
            opened.push_back(url);
            // The pending-sign-in lock must be free while the browser starts.
            lock_was_free = context.pkce_state->try_lock().has_value();
            return {};
        };
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    std::pair<std::string, std::string> issue_tokens() {
        return backend.with_state([](fake::BackendState& state) { return state.issue_tokens(ann); });
    }

    void store_in_keyring(const std::pair<std::string, std::string>& tokens) {
        secrets->entries["access_token"] = tokens.first;
        secrets->entries["refresh_token"] = tokens.second;
    }

    AppState snapshot() {
        auto copy = [](SharedAppState state) -> runtime::Task<AppState> {
            auto guard = co_await state->read();
            co_return *guard;
        };
        return run(copy(context.app_state));
    }

    std::size_t requests_to(std::string_view route) { return backend.requests_to(route).size(); }

    runtime::Runtime runtime{4};
    fake::FakeBackend backend;
    std::shared_ptr<supabase::SupabaseClient> supabase = std::make_shared<supabase::SupabaseClient>(settings_for(backend));
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    AuthContext context;
    std::string ann_id;
    std::vector<std::string> opened;
    bool lock_was_free = false;
};

TEST_F(AuthCommandsTest, LoginStoresBothTokensThenSignsIn) {
    auto user = run(login(context, ann, ann_password));
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(json::format_uuid(user->id), ann_id);
    EXPECT_EQ(user->email, ann);
    AppState state = snapshot();
    EXPECT_EQ(state.user, *user);
    EXPECT_EQ(state.access_token, secrets->entries.at("access_token"));
    EXPECT_EQ(state.refresh_token, secrets->entries.at("refresh_token"));
    EXPECT_THAT(secrets->writes, ElementsAre("access_token", "refresh_token"));
}

TEST_F(AuthCommandsTest, LoginFailuresLeaveTheUserSignedOut) {
    auto refused = run(login(context, ann, "wrong"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("Authentication failed: Login failed (400 Bad Request): "));

    secrets->fail_stores = true;
    auto no_keyring = run(login(context, ann, ann_password));
    ASSERT_FALSE(no_keyring);
    EXPECT_EQ(no_keyring.error().message(), "Keychain error: Failed to store 'access_token' in keychain: locked");
    EXPECT_FALSE(snapshot().user);
    EXPECT_FALSE(snapshot().access_token);
}

TEST_F(AuthCommandsTest, SignupSignsInOnlyWithASession) {
    auto user = run(signup(context, "new@pellora.test", "secret 2"));
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(snapshot().user, *user);

    context.app_state = new_shared_state();
    secrets->entries.clear();
    backend.with_state([](fake::BackendState& state) { state.set_confirm_email(true); });
    auto waiting = run(signup(context, "later@pellora.test", "secret 3"));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), "Authentication failed: Check your e-mail to confirm your account, then sign in");
    EXPECT_TRUE(secrets->entries.empty());
    EXPECT_FALSE(snapshot().user);
}

TEST_F(AuthCommandsTest, GetAuthStateRestoresOrDeclines) {
    struct Case {
        const char* name;
        std::function<void(AuthCommandsTest&)> arrange;
        bool signed_in;
        bool tokens_kept;
        std::size_t user_requests;
        std::size_t refresh_requests;
    };
    const Case cases[] = {
        {"valid tokens", [](AuthCommandsTest& t) { t.store_in_keyring(t.issue_tokens()); }, true, true, 1, 0},
        {"expired access, valid refresh",
         [](AuthCommandsTest& t) {
             t.store_in_keyring(t.issue_tokens());
             t.backend.with_state([](fake::BackendState& s) { s.expire_access_tokens(); });
         },
         true, true, 2, 1},
        {"refused refresh deletes",
         [](AuthCommandsTest& t) { t.store_in_keyring({"stale-access", "spent-refresh"}); }, false, false, 1, 1},
        {"offline keeps",
         [](AuthCommandsTest& t) {
             t.store_in_keyring({"access", "refresh"});
             t.context.supabase = std::make_shared<supabase::SupabaseClient>(supabase::BackendSettings{
                 "https://127.0.0.1:9", t.backend.api_key(), t.backend.ca_pem(), 2s, 2s});
         },
         false, true, 0, 0},
        {"one token only", [](AuthCommandsTest& t) { t.secrets->entries["access_token"] = "lonely"; }, false, true, 0, 0},
        {"keyring unreadable",
         [](AuthCommandsTest& t) {
             t.store_in_keyring(t.issue_tokens());
             t.secrets->fail_loads = true;
         },
         false, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.app_state = new_shared_state();
        context.supabase = supabase;
        secrets->entries.clear();
        secrets->fail_loads = false;
        c.arrange(*this);
        auto before = secrets->entries;
        backend.clear_requests();

        auto user = run(get_auth_state(context));
        EXPECT_EQ(user.has_value(), c.signed_in);
        EXPECT_EQ(snapshot().user.has_value(), c.signed_in);
        if (c.signed_in) {
            EXPECT_EQ(user->email, ann);
            EXPECT_EQ(snapshot().access_token, secrets->entries.at("access_token"));
        }
        EXPECT_EQ(!secrets->entries.empty(), c.tokens_kept || c.signed_in);
        if (c.tokens_kept && !c.signed_in) {
            EXPECT_EQ(secrets->entries, before);
        }
        EXPECT_EQ(requests_to("GET /auth/v1/user"), c.user_requests);
        EXPECT_EQ(requests_to("POST /auth/v1/token"), c.refresh_requests);
    }
}

TEST_F(AuthCommandsTest, GetAuthStateSignsOutOnlyWhenTheUserLookupIsRefused) {
    struct Case {
        int status;
        bool tokens_kept;
    };
    const Case cases[] = {{500, true}, {502, true}, {503, true}, {401, false}, {403, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        context.app_state = new_shared_state();
        secrets->entries.clear();
        backend.clear_faults();
        store_in_keyring(issue_tokens());
        // Both lookups, before and after the (successful) refresh, get this status.
        backend.set_fault("GET /auth/v1/user", Fault{c.status, "lookup down"});
        backend.clear_requests();

        EXPECT_FALSE(run(get_auth_state(context)).has_value());
        EXPECT_EQ(requests_to("GET /auth/v1/user"), 2u);
        EXPECT_EQ(requests_to("POST /auth/v1/token"), 1u);
        EXPECT_EQ(secrets->entries.contains("access_token"), c.tokens_kept);
        EXPECT_EQ(secrets->entries.contains("refresh_token"), c.tokens_kept);
        if (c.tokens_kept) {
            backend.clear_faults();
            EXPECT_TRUE(run(get_auth_state(context)).has_value()) << "the kept tokens sign in once the backend is back";
        }
    }
}

TEST_F(AuthCommandsTest, GetAuthStateAnswersFromMemoryWithoutRequests) {
    {
        auto fill = [](SharedAppState state) -> runtime::Task<void> {
            auto guard = co_await state->write();
            guard->user = UserProfile{Uuid{}, "mem@pellora.test"};
        };
        run(fill(context.app_state));
    }
    auto user = run(get_auth_state(context));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, "mem@pellora.test");
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AuthCommandsTest, RefreshAuthTokenRenewsBothStores) {
    ASSERT_TRUE(run(login(context, ann, ann_password)));
    std::string old_refresh = *snapshot().refresh_token;
    ASSERT_TRUE(run(refresh_auth_token(context)));
    AppState state = snapshot();
    EXPECT_NE(state.refresh_token, old_refresh);
    EXPECT_EQ(state.refresh_token, secrets->entries.at("refresh_token"));
    EXPECT_EQ(state.access_token, secrets->entries.at("access_token"));
    EXPECT_TRUE(events->names().empty());
}

TEST_F(AuthCommandsTest, RefreshAuthTokenSignsOutOnlyWhenTheBackendRefuses) {
    // No refresh token anywhere.
    auto nothing = run(refresh_auth_token(context));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "Session expired");
    EXPECT_THAT(events->names(), ElementsAre("force-logout"));
    EXPECT_TRUE(events->events[0].second.is_null());

    // A spent refresh token.
    events->events.clear();
    store_in_keyring({"a", "spent"});
    auto refused = run(refresh_auth_token(context));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Unauthorized);
    EXPECT_THAT(events->names(), ElementsAre("force-logout"));

    // Offline: the error comes back, the session stays.
    events->events.clear();
    auto tokens = issue_tokens();
    store_in_keyring(tokens);
    context.supabase = std::make_shared<supabase::SupabaseClient>(
        supabase::BackendSettings{"https://127.0.0.1:9", backend.api_key(), backend.ca_pem(), 2s, 2s});
    auto offline = run(refresh_auth_token(context));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind(), AppError::Kind::Network);
    EXPECT_TRUE(events->names().empty());
    EXPECT_EQ(secrets->entries.at("refresh_token"), tokens.second);
}

TEST_F(AuthCommandsTest, ConcurrentRefreshesShareOneRequest) {
    store_in_keyring(issue_tokens());
    Fault held;
    held.hold = true;
    backend.set_fault("POST /auth/v1/token", held);
    std::vector<std::future<Result<std::string>>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::async(std::launch::async, [this] { return run(try_refresh_token(context)); }));
    }
    // The first caller's request is at the backend and the other two wait for it.
    while (requests_to("POST /auth/v1/token") < 1 || context.refresher->waiting() < 2) std::this_thread::sleep_for(5ms);
    backend.release_held();
    std::vector<std::string> tokens;
    for (auto& caller : callers) {
        auto token = caller.get();
        ASSERT_TRUE(token) << token.error().message();
        tokens.push_back(*token);
    }
    EXPECT_EQ(requests_to("POST /auth/v1/token"), 1u);
    EXPECT_EQ(tokens[0], tokens[1]);
    EXPECT_EQ(tokens[1], tokens[2]);
    EXPECT_EQ(snapshot().access_token, tokens[0]);
}

// A caller that read the refresh token just before another caller's refresh stored its successor
// must not spend the old, single-use token a second time.
TEST_F(AuthCommandsTest, ARefreshTokenAlreadySpentIsNotSentAgain) {
    const auto old_tokens = issue_tokens();
    store_in_keyring(old_tokens);
    auto first = run(try_refresh_token(context));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(requests_to("POST /auth/v1/token"), 1u);

    int late_refreshes = 0;
    TokenRefresher::Refresh late = [&late_refreshes]() -> runtime::Task<Result<supabase::RefreshResponse>> {
        ++late_refreshes;
        co_return AppError::auth("Token refresh failed (400 Bad Request): invalid_grant");
    };
    auto shared = run(context.refresher->run(old_tokens.second, std::move(late)));
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(shared->access_token, *first);
    EXPECT_EQ(late_refreshes, 0);
    EXPECT_EQ(requests_to("POST /auth/v1/token"), 1u);
}

TEST_F(AuthCommandsTest, AccessTokenPrefersMemoryThenKeyring) {
    logging::CaptureSink logs;
    auto none = run(get_access_token(context));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Authentication failed: Not logged in");

    store_in_keyring({"keyring-access", "keyring-refresh"});
    EXPECT_EQ(run(get_access_token(context)).value(), "keyring-access");

    auto fill = [](SharedAppState state) -> runtime::Task<void> {
        auto guard = co_await state->write();
        guard->access_token = "fresher";
    };
    run(fill(context.app_state));
    EXPECT_EQ(run(get_access_token(context)).value(), "fresher");
    EXPECT_TRUE(logs.records().empty());

    context.app_state = new_shared_state();
    secrets->fail_loads = true;
    EXPECT_FALSE(run(get_access_token(context)));
    auto warnings = logs.with_message("Keychain load failed, falling back to memory: Keychain error: Failed to load 'access_token' from keychain: locked");
    EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(AuthCommandsTest, TryRefreshKeepsTheSessionInMemoryWhenTheKeyringWriteFails) {
    store_in_keyring(issue_tokens());
    auto old = secrets->entries;
    secrets->fail_stores = true;
    auto token = run(try_refresh_token(context));
    ASSERT_TRUE(token);
    EXPECT_EQ(snapshot().access_token, *token);
    EXPECT_EQ(secrets->entries, old);
    // Memory is fresher than the keyring, so the next request uses it.
    EXPECT_EQ(run(get_access_token(context)).value(), *token);
}

TEST_F(AuthCommandsTest, TryRefreshPrefersTheInMemoryRefreshToken) {
    auto fresh = issue_tokens();
    store_in_keyring({"old-access", "spent-refresh"});
    auto fill = [](SharedAppState state, std::string refresh) -> runtime::Task<void> {
        auto guard = co_await state->write();
        guard->refresh_token = refresh;
    };
    run(fill(context.app_state, fresh.second));
    auto token = run(try_refresh_token(context));
    ASSERT_TRUE(token) << token.error().message();
    auto sent = backend.requests_to("POST /auth/v1/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + fresh.second + R"("})");
    EXPECT_EQ(secrets->entries.at("access_token"), *token);
}

std::string code_from(const std::string& deep_link) { return deep_link.substr(deep_link.find("code=") + 5); }

TEST_F(AuthCommandsTest, BrowserSignInRoundTrip) {
    logging::CaptureSink logs;
    ASSERT_TRUE(run(start_oauth_flow(context, "google")));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(lock_was_free);
    EXPECT_THAT(opened[0], StartsWith(backend.base_url() + "/auth/v1/authorize?provider=google&"));
    std::string target = opened[0].substr(backend.base_url().size());
    auto reply = backend.with_state([&](fake::BackendState& state) { return state.handle({"GET", target, {}, ""}); });
    std::string code = code_from(reply.headers.at(0).second);

    auto user = run(finish_oauth_flow(context, code));
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->email, "oauth.user@pellora.test");
    EXPECT_EQ(snapshot().user, *user);
    EXPECT_EQ(secrets->entries.count("access_token"), 1u);

    auto again = run(finish_oauth_flow(context, code));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Authentication failed: OAuth session expired or invalid");
    for (const auto& record : logs.records()) {
        EXPECT_THAT(record.message, Not(HasSubstr(code)));
        for (const auto& [name, value] : record.fields) EXPECT_THAT(value, Not(HasSubstr(code)));
    }
}

TEST_F(AuthCommandsTest, ANewStartReplacesThePendingAttemptAndAttemptsLapse) {
    ASSERT_TRUE(run(start_oauth_flow(context, "apple")));
    ASSERT_TRUE(run(start_oauth_flow(context, "apple")));
    ASSERT_EQ(opened.size(), 2u);
    auto follow = [&](const std::string& url) {
        std::string target = url.substr(backend.base_url().size());
        return code_from(backend.with_state([&](fake::BackendState& s) { return s.handle({"GET", target, {}, ""}); }).headers.at(0).second);
    };
    std::string second_code = follow(opened[1]);
    EXPECT_TRUE(run(finish_oauth_flow(context, second_code)));

    auto now = std::chrono::steady_clock::now();
    context.clock = [&now] { return now; };
    ASSERT_TRUE(run(start_oauth_flow(context, "apple")));
    now += pending_sign_in_lifetime + 1s;
    auto lapsed = run(finish_oauth_flow(context, follow(opened[2])));
    ASSERT_FALSE(lapsed);
    EXPECT_EQ(lapsed.error().message(), "Authentication failed: OAuth session expired or invalid");
}

TEST_F(AuthCommandsTest, BrowserThatWillNotOpen) {
    logging::CaptureSink logs;
    context.open_browser = [](const std::string&) -> Result<void> { return AppError::other("Program not found: xdg-open"); };
    auto result = run(start_oauth_flow(context, "google"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to open default web browser");
    auto errors = logs.with_message("Failed to open system browser: Program not found: xdg-open");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, logging::Level::Error);
    // The attempt stays pending; the user may open the page another way.
    auto pending = [](std::shared_ptr<runtime::AsyncMutex<PkceState>> state) -> runtime::Task<bool> {
        auto guard = co_await state->lock();
        co_return guard->pending.has_value();
    };
    EXPECT_TRUE(run(pending(context.pkce_state)));
}

TEST(ConnectionStateEvent, PayloadForms) {
    RecordingEvents events;
    emit_connection_state(events, ConnectionState::connecting());
    emit_connection_state(events, ConnectionState::error("Network error: down"));
    ASSERT_EQ(events.events.size(), 2u);
    EXPECT_EQ(events.events[0].first, "connection-state-changed");
    EXPECT_EQ(events.events[0].second.dump(), R"("connecting")");
    EXPECT_EQ(events.events[1].second.dump(), R"({"error":{"message":"Network error: down"}})");
}

}  // namespace
}  // namespace pellora::commands
