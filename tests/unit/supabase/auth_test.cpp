#include "backend_fixture.hpp"

#include <gmock/gmock.h>

namespace pellora::supabase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using fake::Fault;

constexpr const char* ann = "ann@pellora.test";
constexpr const char* ann_password = " Pw 1234 ";  // blanks kept: nothing is trimmed

class AuthTest : public BackendTest {
protected:
    std::string add_ann() {
        return backend.with_state([](fake::BackendState& state) { return state.add_user(ann, ann_password); });
    }
    std::string message_of(const Result<AuthResponse>& result) {
        return result ? std::string("success") : result.error().message();
    }
};

TEST_F(AuthTest, WireFormsOfTheAccountRequests) {
    run(client.login(ann, ann_password));
    run(client.signup("New.User@Pellora.test", "Secret 99"));
    run(client.exchange_pkce_code("code-1", "verifier-1"));
    run(client.refresh_token("refresh-1"));
    run(client.get_user("access-1"));
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 5u);

    struct Expected {
        const char* method;
        const char* target;
        std::vector<std::string> headers;
        const char* body;
    };
    const std::vector<std::string> json_headers{"apikey", "Content-Type"};
    const Expected expected[] = {
        {"POST", "/auth/v1/token?grant_type=password", json_headers,
         R"({"email":"ann@pellora.test","password":" Pw 1234 "})"},
        {"POST", "/auth/v1/signup", json_headers, R"({"email":"New.User@Pellora.test","password":"Secret 99"})"},
        {"POST", "/auth/v1/token?grant_type=pkce", json_headers,
         R"({"grant_type":"pkce","auth_code":"code-1","code_verifier":"verifier-1"})"},
        {"POST", "/auth/v1/token?grant_type=refresh_token", json_headers, R"({"refresh_token":"refresh-1"})"},
        {"GET", "/auth/v1/user", {"apikey", "Authorization"}, ""},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(our_headers(seen[i]), expected[i].headers);
        EXPECT_EQ(seen[i].body, expected[i].body);
        EXPECT_EQ(seen[i].header("apikey"), backend.api_key());
        if (i < 4) {
            EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
        }
    }
    EXPECT_EQ(seen[4].header("Authorization"), "Bearer access-1");
}

TEST_F(AuthTest, LoginOutcomes) {
    std::string id = add_ann();
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::string expected;  // "success", an exact message, or a prefix ending in "..."
    };
    auto body = [](const char* text) { return Fault{200, text}; };
    Fault unreadable_failure{400, R"({"msg":"Invalid login credentials"})"};
    unreadable_failure.body_mode = Fault::Body::Truncate;
    Fault unreadable_success{200, R"({"access_token":"a","refresh_token":"b","user":{}})"};
    unreadable_success.body_mode = Fault::Body::Truncate;
    const Case cases[] = {
        {"success", std::nullopt, "success"},
        {"extra keys", body(R"({"access_token":"a","refresh_token":"b","x":1,"user":{"id":"6f1d2c3b-0000-4000-8000-000000000009","email":"e","y":[]}})"),
         "success"},
        {"400", Fault{400, R"({"code":400,"msg":"Invalid login credentials"})"},
         R"(Authentication failed: Login failed (400 Bad Request): {"code":400,"msg":"Invalid login credentials"})"},
        {"401 is no Unauthorized here", Fault{401, "nope"}, "Authentication failed: Login failed (401 Unauthorized): nope"},
        {"403", Fault{403, "forbidden"}, "Authentication failed: Login failed (403 Forbidden): forbidden"},
        {"503", Fault{503, "down"}, "Authentication failed: Login failed (503 Service Unavailable): down"},
        {"failure with unreadable body", unreadable_failure, "Authentication failed: Login failed (400 Bad Request): "},
        {"truncated JSON", body(R"({"access_token":"a","refre)"), "Authentication failed: Failed to parse auth response: ..."},
        {"missing user", body(R"({"access_token":"a","refresh_token":"b"})"),
         "Authentication failed: Failed to parse auth response: missing field `user`"},
        {"non-UUID id", body(R"({"access_token":"a","refresh_token":"b","user":{"id":"42","email":"e"}})"),
         "Authentication failed: Failed to parse auth response: invalid value..."},
        {"duplicate key", body(R"({"access_token":"a","access_token":"c","refresh_token":"b","user":{"id":"6f1d2c3b-0000-4000-8000-000000000009","email":"e"}})"),
         "Authentication failed: Failed to parse auth response: duplicate field `access_token`"},
        {"success with unreadable body", unreadable_success,
         "Authentication failed: Failed to parse auth response: error reading response body..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clear_faults();
        if (c.fault) backend.set_fault("POST /auth/v1/token", *c.fault);
        auto result = run(client.login(ann, ann_password));
        std::string message = message_of(result);
        if (c.expected.ends_with("...")) {
            EXPECT_THAT(message, StartsWith(c.expected.substr(0, c.expected.size() - 3)));
            EXPECT_GT(message.size(), c.expected.size());
        } else {
            EXPECT_EQ(message, c.expected);
        }
        if (!result) {
            EXPECT_EQ(result.error().kind(), AppError::Kind::Auth);
        }
    }
    backend.clear_faults();
    auto signed_in = run(client.login(ann, ann_password));
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(json::format_uuid(signed_in->user.id), id);
    EXPECT_EQ(signed_in->user.email, ann);
    EXPECT_FALSE(signed_in->access_token.empty());
    EXPECT_FALSE(signed_in->refresh_token.empty());
}

TEST_F(AuthTest, WrongPasswordIsRefusedByTheBackend) {
    add_ann();
    auto result = run(client.login(ann, "pw 1234"));  // differs only by the blanks and case
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              R"(Authentication failed: Login failed (400 Bad Request): {"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})");
}

TEST_F(AuthTest, SignupReadsItsAnswerLeniently) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        bool tokens;
        const char* id;  // nullptr: the backend's new id
        const char* email;
    };
    const char* nil = "00000000-0000-0000-0000-000000000000";
    const Case cases[] = {
        {"session answer", std::nullopt, true, nullptr, "sign.up@pellora.test"},
        {"bare user record", Fault{200, R"({"id":"6F1D2C3B-0000-4000-8000-00000000000A","email":"other@pellora.test"})"}, false,
         "6f1d2c3b-0000-4000-8000-00000000000a", "other@pellora.test"},
        {"user member of any kind", Fault{200, R"({"access_token":"a","refresh_token":"b","user":null})"}, true, nil,
         "sign.up@pellora.test"},
        {"not an object", Fault{200, "[1,2]"}, false, nil, "sign.up@pellora.test"},
        {"id not a UUID, email not text", Fault{200, R"({"id":"x","email":7})"}, false, nil, "sign.up@pellora.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clear_faults();
        if (c.fault) backend.set_fault("POST /auth/v1/signup", *c.fault);
        auto result = run(client.signup("sign.up@pellora.test", "Secret 99"));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(!result->access_token.empty(), c.tokens);
        EXPECT_EQ(!result->refresh_token.empty(), c.tokens);
        if (c.id) {
            EXPECT_EQ(json::format_uuid(result->user.id), c.id);
        } else {
            EXPECT_NE(json::format_uuid(result->user.id), nil);
        }
        EXPECT_EQ(result->user.email, c.email);
    }
}

TEST_F(AuthTest, SignupFailures) {
    add_ann();
    auto duplicate = run(client.signup(ann, "Secret 99"));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(),
              R"(Authentication failed: Signup failed (422 Unprocessable Content): {"code":422,"error_code":"user_already_exists","msg":"User already registered"})");

    backend.set_fault("POST /auth/v1/signup", Fault{200, "{not json"});
    auto garbage = run(client.signup("x@pellora.test", "Secret 99"));
    ASSERT_FALSE(garbage);
    EXPECT_THAT(garbage.error().message(), StartsWith("Authentication failed: Failed to parse signup response: "));
}

TEST_F(AuthTest, SignupWithConfirmationOnGivesTheBareUser) {
    backend.with_state([](fake::BackendState& state) { state.set_confirm_email(true); });
    auto result = run(client.signup("wait@pellora.test", "Secret 99"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->access_token, "");
    EXPECT_EQ(result->refresh_token, "");
    EXPECT_EQ(result->user.email, "wait@pellora.test");
}

TEST_F(AuthTest, RefreshRotatesAndRefusesASpentToken) {
    add_ann();
    auto first = run(client.login(ann, ann_password));
    ASSERT_TRUE(first);
    auto renewed = run(client.refresh_token(first->refresh_token));
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_NE(renewed->refresh_token, first->refresh_token);
    EXPECT_TRUE(run(client.get_user(renewed->access_token)));

    auto again = run(client.refresh_token(first->refresh_token));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              R"(Authentication failed: Token refresh failed (400 Bad Request): {"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})");

    backend.set_fault("POST /auth/v1/token", Fault{200, R"({"access_token":"a"})"});
    auto missing = run(client.refresh_token(renewed->refresh_token));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Authentication failed: Failed to parse refresh response: missing field `refresh_token`");
}

TEST_F(AuthTest, GetUserTellsARefusalFromAFailingBackend) {
    add_ann();
    auto session = run(client.login(ann, ann_password));
    ASSERT_TRUE(session);
    auto user = run(client.get_user(session->access_token));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, ann);

    backend.with_state([](fake::BackendState& state) { state.expire_access_tokens(); });
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::string expected;
    };
    const Case cases[] = {
        {"expired token (401)", std::nullopt, "Authentication failed: Invalid or expired token"},
        {"403 with a body", Fault{403, "nope"}, "Authentication failed: Invalid or expired token"},
        {"500", Fault{500, "boom"}, "Network error: User lookup failed (500 Internal Server Error): boom"},
        {"503", Fault{503, ""}, "Network error: User lookup failed (503 Service Unavailable): "},
        {"400", Fault{400, "bad"}, "Network error: User lookup failed (400 Bad Request): bad"},
    };
    for (const auto& c : cases) {
        backend.clear_faults();
        if (c.fault) backend.set_fault("GET /auth/v1/user", *c.fault);
        auto failed = run(client.get_user(session->access_token));
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().message(), c.expected) << c.name;
    }
    backend.set_fault("GET /auth/v1/user", Fault{200, R"({"id":"6f1d2c3b-0000-4000-8000-000000000009"})"});
    auto broken = run(client.get_user("t"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Authentication failed: Failed to parse user response: missing field `email`");
}

// What the browser does with the authorize URL: the fake answers with the deep link at once.
std::string follow_authorize(fake::FakeBackend& backend, const PkceAuthorization& authorization) {
    std::string target = authorization.url.substr(backend.base_url().size());
    fake::FakeReply reply = backend.with_state([&](fake::BackendState& state) { return state.handle({"GET", target, {}, ""}); });
    EXPECT_EQ(reply.status, 302);
    return reply.headers.at(0).second;
}

TEST_F(AuthTest, PkceExchangeVerifiesTheChallengeAndSpendsTheCode) {
    auto authorization = client.generate_pkce_oauth_url("google");
    ASSERT_TRUE(authorization);
    std::string deep_link = follow_authorize(backend, *authorization);
    ASSERT_THAT(deep_link, StartsWith("pellora://auth/callback?code="));
    std::string code = deep_link.substr(deep_link.find('=') + 1);

    auto wrong = run(client.exchange_pkce_code(code, client.generate_pkce_oauth_url("google")->code_verifier));
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message(), StartsWith("Authentication failed: PKCE Exchange failed (403 Forbidden): "));
    auto spent = run(client.exchange_pkce_code(code, authorization->code_verifier));
    ASSERT_FALSE(spent);
    EXPECT_THAT(spent.error().message(), StartsWith("Authentication failed: PKCE Exchange failed (404 Not Found): "));

    authorization = client.generate_pkce_oauth_url("google");
    deep_link = follow_authorize(backend, *authorization);
    auto signed_in = run(client.exchange_pkce_code(deep_link.substr(deep_link.find('=') + 1), authorization->code_verifier));
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_EQ(signed_in->user.email, "oauth.user@pellora.test");

    backend.set_fault("POST /auth/v1/token", Fault{200, R"({"access_token":"a","refresh_token":"b","user":{"id":"6f1d2c3b-0000-4000-8000-000000000009"}})"});
    auto broken = run(client.exchange_pkce_code("c", "v"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Authentication failed: Failed to parse PKCE response: missing field `email`");
}

TEST_F(AuthTest, TlsProblemsAndTimeoutsAreNetworkErrors) {
    add_ann();
    for (auto certificate : {fake::Certificate::RogueAuthority, fake::Certificate::WrongName}) {
        backend.set_certificate(certificate);
        auto result = run(client.login(ann, ann_password));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Network);
        EXPECT_THAT(result.error().message(), StartsWith("Network error: error sending request for url ("));
    }
    backend.set_certificate(fake::Certificate::Trusted);

    SupabaseClient impatient(settings_for(backend, 300ms));
    backend.set_fault("POST /auth/v1/token", Fault{std::nullopt, std::nullopt, 3s});
    auto late = run(impatient.login(ann, ann_password));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), AppError::Kind::Network);
    EXPECT_THAT(late.error().message(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace pellora::supabase::testing
