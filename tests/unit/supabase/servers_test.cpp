#include "backend_fixture.hpp"

#include <gmock/gmock.h>

namespace pellora::supabase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using fake::Fault;

constexpr const char* relay_query =
    "/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,"
    "current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city";

class ServersTest : public BackendTest {
protected:
    std::string sign_in() {
        return backend.with_state([](fake::BackendState& state) {
            state.add_user("ann@pellora.test", "secret1");
            return state.issue_tokens("ann@pellora.test").first;
        });
    }
    std::string message_of(const Result<std::vector<RelayServer>>& result) {
        return result ? "success" : result.error().message();
    }
};

TEST_F(ServersTest, WireFormsOfTheRelayListAndTheConfigurationRequest) {
    auto entry = *json::parse_uuid("6F1D2C3B-0000-4000-8000-000000000001");
    auto exit = *json::parse_uuid("6f1d2c3b000040008000000000000003");
    run(client.fetch_servers("tok"));
    run(client.generate_client_config("tok", "pubkey+/=", entry, exit, "Speed"));
    run(client.generate_client_config("tok", "pubkey+/=", std::nullopt, std::nullopt, std::nullopt));
    auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, relay_query);
    EXPECT_THAT(our_headers(seen[0]), ElementsAre("apikey", "Authorization"));
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].body, "");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].target, "/functions/v1/generate-client-config");
        EXPECT_THAT(our_headers(seen[i]), ElementsAre("apikey", "Authorization", "Content-Type"));
        EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    }
    EXPECT_EQ(seen[1].body,
              R"({"bonding_mode":"Speed","client_public_key":"pubkey+/=","entry_server_id":"6f1d2c3b-0000-4000-8000-000000000001","exit_server_id":"6f1d2c3b-0000-4000-8000-000000000003"})");
    EXPECT_EQ(seen[2].body, R"({"client_public_key":"pubkey+/="})");
}

TEST_F(ServersTest, RelayListKeepsTheBackendsOrderOfUsableRelays) {
    auto servers = run(client.fetch_servers(sign_in()));
    ASSERT_TRUE(servers) << servers.error().message();
    std::vector<std::string> cities;
    for (const auto& server : *servers) cities.push_back(server.city);
    EXPECT_THAT(cities, ElementsAre("Amsterdam", "Frankfurt", "New York"));
    EXPECT_EQ((*servers)[0].status, "degraded");
    EXPECT_EQ((*servers)[1].wireguard_port, 51820);
    EXPECT_DOUBLE_EQ((*servers)[2].longitude, -74.0);
}

TEST_F(ServersTest, RelayListOutcomes) {
    std::string token = sign_in();
    const std::string row =
        R"({"id":"6f1d2c3b-0000-4000-8000-000000000001","hostname":"h","region":"r","city":"c","country_code":"DE","public_ip":"1.2.3.4","wireguard_port":51820,"quic_port":4433,"current_clients":1,"max_clients":9,"status":"online","latitude":52,"longitude":1.5})";
    std::string without_quic = row;
    without_quic.replace(without_quic.find(R"("quic_port":4433,)"), 17, "");
    Fault unreadable{200, "[" + row + "]"};
    unreadable.body_mode = Fault::Body::Truncate;
    Fault unreadable_failure{500, "oops"};
    unreadable_failure.body_mode = Fault::Body::Truncate;
    struct Case {
        const char* name;
        Fault fault;
        std::string expected;
    };
    const Case cases[] = {
        {"empty list", Fault{200, "[]"}, "success"},
        {"one good row", Fault{200, "[" + row + "]"}, "success"},
        {"one bad row", Fault{200, "[" + row + "," + without_quic + "]"},
         "Network error: Failed to parse servers response: missing field `quic_port`"},
        {"port as float", Fault{200, "[" + std::string(row).replace(row.find("51820"), 5, "51820.0") + "]"},
         "Network error: Failed to parse servers response: invalid type: floating point `51820.0`, expected i32"},
        {"401 without JSON", Fault{401, "<html>nope</html>"}, "Session expired"},
        {"403", Fault{403, R"({"message":"denied"})"}, R"(Network error: Failed to fetch servers (403 Forbidden): {"message":"denied"})"},
        {"503", Fault{503, "busy"}, "Network error: Failed to fetch servers (503 Service Unavailable): busy"},
        {"failure with unreadable body", unreadable_failure, "Network error: Failed to fetch servers (500 Internal Server Error): "},
        {"success with unreadable body", unreadable, "Network error: Failed to parse servers response: error reading response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.set_fault("GET /rest/v1/relay_servers", c.fault);
        std::string message = message_of(run(client.fetch_servers(token)));
        EXPECT_THAT(message, StartsWith(c.expected));
        if (c.fault.body_mode == Fault::Body::Whole) {
            EXPECT_EQ(message, c.expected);
        }
    }
}

TEST_F(ServersTest, ExpiredTokenIsUnauthorizedForBothRequests) {
    std::string token = sign_in();
    backend.with_state([](fake::BackendState& state) { state.expire_access_tokens(); });
    auto servers = run(client.fetch_servers(token));
    ASSERT_FALSE(servers);
    EXPECT_EQ(servers.error().kind(), AppError::Kind::Unauthorized);
    auto config = run(client.generate_client_config(token, "key", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), AppError::Kind::Unauthorized);
}

TEST_F(ServersTest, ConfigurationOutcomes) {
    std::string token = sign_in();
    auto answer = run(client.generate_client_config(token, "key", std::nullopt, std::nullopt, std::string("Speed")));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE((*answer)["assigned_ip"].is_string());
    EXPECT_TRUE((*answer)["bonding_session_token"].is_string());
    EXPECT_EQ((*answer)["wireguard_config"]["peer"]["endpoint"], "127.0.0.1:51820");

    struct Case {
        const char* name;
        Fault fault;
        std::string expected;
    };
    const Case cases[] = {
        {"not an object", Fault{200, "[1,2]"}, "[1,2]"},
        {"not JSON", Fault{200, "{\"a\":"}, "Network error: Failed to parse config response: "},
        {"401", Fault{401, "x"}, "Session expired"},
        {"403", Fault{403, "no"}, "Network error: Failed to generate config (403 Forbidden): no"},
        {"500", Fault{500, R"({"error":"boom"})"}, R"(Network error: Failed to generate config (500 Internal Server Error): {"error":"boom"})"},
        {"nested 100,000 deep", Fault{200, std::string(100'000, '[') + std::string(100'000, ']')},
         "Network error: Failed to parse config response: nesting deeper than 32 levels"},
        {"past the size cap", Fault{200, R"({"assigned_ip":")" + std::string(2 * 1024 * 1024, 'x') + R"("})"},
         "Network error: Failed to parse config response: error reading response body"},
        {"a long failure body is quoted in part", Fault{502, std::string(100'000, 'e')},
         "Network error: Failed to generate config (502 Bad Gateway): " + std::string(256, 'e') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.set_fault("POST /functions/v1/generate-client-config", c.fault);
        auto result = run(client.generate_client_config(token, "key", std::nullopt, std::nullopt, std::nullopt));
        std::string seen = result ? result->dump() : result.error().message();
        EXPECT_THAT(seen, StartsWith(c.expected));
        EXPECT_LT(seen.size(), 1024u) << "a message quotes at most the start of a body";
    }
}

}  // namespace
}  // namespace pellora::supabase::testing
