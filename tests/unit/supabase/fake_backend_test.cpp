// The fake is what the lab and these tests trust to behave like the hosted service; its own rules
// are checked here.
#include "backend_fixture.hpp"

#include <gmock/gmock.h>

namespace pellora::supabase::testing {
namespace {

using ::testing::HasSubstr;

class FakeBackendRules : public BackendTest {
protected:
    http::HttpResponse get(const std::string& target, std::vector<http::Header> headers) {
        auto http = http::HttpClient::create({5s, 5s, backend.ca_pem()}).value();
        http::HttpRequest request{"GET", backend.base_url() + target, std::move(headers), std::nullopt};
        return run(http->send(std::move(request))).value();
    }
};

TEST_F(FakeBackendRules, EveryApiRouteWantsTheProjectKey) {
    for (const char* target : {"/auth/v1/user", "/rest/v1/relay_servers", "/functions/v1/generate-client-config"}) {
        SCOPED_TRACE(target);
        auto missing = get(target, {});
        EXPECT_EQ(missing.status, 401);
        EXPECT_THAT(missing.body, HasSubstr(R"("message":"No API key found in request")"));
        auto wrong = get(target, {{"apikey", "not-the-key"}});
        EXPECT_EQ(wrong.status, 401);
        EXPECT_THAT(wrong.body, HasSubstr(R"("message":"Invalid API key")"));
    }
    SupabaseClient stranger(BackendSettings{backend.base_url(), "not-the-key", backend.ca_pem()});
    auto login = run(stranger.login("a@pellora.test", "x"));
    ASSERT_FALSE(login);
    EXPECT_THAT(login.error().message(), ::testing::StartsWith("Authentication failed: Login failed (401 Unauthorized): "));
}

TEST_F(FakeBackendRules, RelayTableQueryLanguage) {
    const std::vector<http::Header> key{{"apikey", backend.api_key()}};
    auto one = get("/rest/v1/relay_servers?select=city&id=eq.6f1d2c3b-0000-4000-8000-000000000003", key);
    EXPECT_EQ(one.body, R"([{"city":"New York"}])");
    auto descending = get("/rest/v1/relay_servers?select=city,region&status=in.(online,offline)&order=region.desc,city", key);
    EXPECT_EQ(descending.body,
              R"([{"city":"New York","region":"us-east"},{"city":"Frankfurt","region":"eu-central"},{"city":"Singapore","region":"ap-southeast"}])");
    auto unknown = get("/rest/v1/relay_servers?select=id,nope", key);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_THAT(unknown.body, HasSubstr("column relay_servers.nope does not exist"));
}

TEST_F(FakeBackendRules, AuthorizeRedirectsToTheDeepLinkWithoutTheKey) {
    auto authorization = client.generate_pkce_oauth_url("google").value();
    auto reply = get(authorization.url.substr(backend.base_url().size()), {});
    EXPECT_EQ(reply.status, 302);
    bool found = false;
    for (const auto& [name, value] : reply.headers) {
        if (name == "Location") {
            found = true;
            EXPECT_THAT(value, ::testing::StartsWith("pellora://auth/callback?code="));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(get("/auth/v1/authorize?provider=github&redirect_to=x&code_challenge=c&code_challenge_method=s256", {}).status, 400);
}

}  // namespace
}  // namespace pellora::supabase::testing
