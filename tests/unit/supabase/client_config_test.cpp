#include "supabase/base64.hpp"
#include "supabase/client_config.hpp"
#include "supabase/wg_keypair.hpp"

#include "fake_secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::supabase {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* relay_key = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";  // 32 bytes
constexpr const char* short_key = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTg==";  // 31 bytes

nlohmann::json minimal_answer() {
    return nlohmann::json::parse(std::string(R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":")") +
                                 relay_key + R"(","endpoint":"203.0.113.9:51820"}}})");
}

TEST(ClientConfig, AnswerFormsAndTheirErrors) {
    struct Case {
        const char* name;
        std::string json;
        std::string error;  // empty: the answer reads
    };
    const std::string key = relay_key;
    const Case cases[] = {
        {"ipv4 endpoint", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":")" + key + R"(","endpoint":"203.0.113.9:51820"}}})", ""},
        {"ipv6 endpoint", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":")" + key + R"(","endpoint":"[2001:db8::1]:51820"}}})", ""},
        {"no assigned_ip", R"({"wireguard_config":{}})", "Network error: Missing assigned_ip in response"},
        {"assigned_ip a number", R"({"assigned_ip":7})", "Network error: Missing assigned_ip in response"},
        {"bad assigned_ip", R"({"assigned_ip":"10.8.0"})", "Network error: Invalid assigned_ip: "},
        {"peer not an object", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":[1]}})",
         "Network error: Missing server public_key in response"},
        {"no endpoint", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":"x"}}})",
         "Network error: Missing endpoint in response"},
        {"host name endpoint", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":"x","endpoint":"relay.pellora.test:51820"}}})",
         "Network error: Invalid endpoint: "},
        {"endpoint without port", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":"x","endpoint":"1.2.3.4"}}})",
         "Network error: Invalid endpoint: "},
        {"key not base64", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":"not base64!","endpoint":"1.2.3.4:1"}}})",
         "Network error: Invalid server public key: "},
        {"31-byte key", R"({"assigned_ip":"10.8.0.7","wireguard_config":{"peer":{"public_key":")" + std::string(short_key) + R"(","endpoint":"1.2.3.4:1"}}})",
         "Network error: Server public key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read_client_config(nlohmann::json::parse(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(config) << config.error().message();
        } else {
            ASSERT_FALSE(config);
            EXPECT_THAT(config.error().message(), StartsWith(c.error));
            if (c.error.back() == ' ') {
                EXPECT_GT(config.error().message().size(), c.error.size());
            }
        }
    }
}

TEST(ClientConfig, OptionalMembersAndDefaults) {
    struct Case {
        const char* name;
        const char* dns;   // JSON of wireguard_config.interface.dns, or none
        const char* port;  // JSON of bonding_port, or none
        std::vector<std::string> servers;
        std::optional<std::uint16_t> bonding_port;
    };
    const std::vector<std::string> fallback{"1.1.1.1", "8.8.8.8"};
    const Case cases[] = {
        {"dns absent", nullptr, nullptr, fallback, std::nullopt},
        {"dns trailing comma", R"("9.9.9.9 ,")", nullptr, {"9.9.9.9", ""}, std::nullopt},
        {"dns empty", R"("")", nullptr, {""}, std::nullopt},
        {"dns not text", R"(["9.9.9.9"])", nullptr, fallback, std::nullopt},
        {"port as is", nullptr, "51830", fallback, 51830},
        {"port low bits", nullptr, "117366", fallback, 51830},
        {"port negative", nullptr, "-1", fallback, std::nullopt},
        {"port fraction", nullptr, "51830.5", fallback, std::nullopt},
        {"port text", nullptr, R"("51830")", fallback, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json answer = minimal_answer();
        if (c.dns) answer["wireguard_config"]["interface"]["dns"] = nlohmann::json::parse(c.dns);
        if (c.port) answer["bonding_port"] = nlohmann::json::parse(c.port);
        auto config = read_client_config(answer);
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(config->dns, c.servers);
        EXPECT_EQ(config->bonding_port, c.bonding_port);
        EXPECT_FALSE(config->bonding_session_token);
    }
}

TEST(ClientConfig, ConnectionInfoFromAFullAnswer) {
    auto answer = nlohmann::json::parse(std::string(R"({
        "assigned_ip": "10.8.0.7", "session_id": "6F1D2C3B000040008000000000000042",
        "bonding_session_token": "tok", "bonding_port": 51830,
        "wireguard_config": {"interface": {"dns": "1.1.1.1, 8.8.8.8"},
                             "peer": {"public_key": ")") + relay_key + R"(", "endpoint": "203.0.113.9:51820"}},
        "entry_server": {"id": "6f1d2c3b-0000-4000-8000-000000000001", "hostname": "fra-1", "city": "Frankfurt",
                         "region": "eu-central", "country_code": "DE", "extra": 1},
        "exit_server": null,
        "relay_path": ["", 7, "6f1d2c3b-0000-4000-8000-000000000001"]})");
    auto config = read_client_config(answer);
    ASSERT_TRUE(config) << config.error().message();
    ConnectionInfo info = connection_info_for(*config, true);
    EXPECT_EQ(json::format_uuid(info.session_id), "6f1d2c3b-0000-4000-8000-000000000042");
    EXPECT_EQ(info.assigned_ip, "10.8.0.7");
    EXPECT_EQ(info.server_public_key, relay_key);
    EXPECT_EQ(info.endpoint, "203.0.113.9:51820");
    EXPECT_EQ(info.entry_server.city, "Frankfurt");
    EXPECT_EQ(info.exit_server, (ServerSummary{Uuid{}, "unknown", "unknown", "unknown", "??"}));
    ASSERT_EQ(info.relay_path.size(), 1u);
    EXPECT_EQ(json::format_uuid(info.relay_path[0]), "6f1d2c3b-0000-4000-8000-000000000001");
    EXPECT_THAT(info.dns, ElementsAre("1.1.1.1", "8.8.8.8"));
    EXPECT_TRUE(info.bonding_enabled);
    EXPECT_EQ(info.bonding_session_token, "tok");
    EXPECT_FALSE(connection_info_for(*config, false).bonding_enabled);

    wireguard::crypto::Key private_key{};
    private_key[0] = 1;
    auto tunnel = tunnel_config_for(*config, wireguard::crypto::Key(private_key), std::string("Speed"));
    EXPECT_EQ(tunnel.private_key.bytes(), private_key);
    EXPECT_EQ(tunnel.peer_public_key, config->server_public_key);
    EXPECT_EQ(tunnel.endpoint.port(), 51820);
    EXPECT_EQ(tunnel.assigned_ip.to_string(), "10.8.0.7");
    EXPECT_EQ(tunnel.bonding_mode, "Speed");
    EXPECT_EQ(tunnel.bonding_port, 51830);
    EXPECT_EQ(tunnel.session_id, info.session_id);
}

TEST(ClientConfig, AbsentOrInvalidSessionIdGetsAFreshRandomOne) {
    std::string peer = std::string(R"("wireguard_config":{"peer":{"public_key":")") + relay_key + R"(","endpoint":"1.2.3.4:5"}})";
    auto without = read_client_config(nlohmann::json::parse(R"({"assigned_ip":"10.8.0.7",)" + peer + "}"));
    auto invalid = read_client_config(nlohmann::json::parse(R"({"assigned_ip":"10.8.0.7","session_id":"nope",)" + peer + "}"));
    ASSERT_TRUE(without);
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(without->session_id.is_nil());
    EXPECT_EQ(without->session_id.version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_NE(without->session_id, invalid->session_id);
    EXPECT_TRUE(without->relay_path.empty());
}

TEST(ServerSummary, MemberByMemberWithDefaults) {
    auto summary = parse_server_summary(nlohmann::json::parse(R"({"id":"x","hostname":5,"city":"Oslo"})"));
    EXPECT_EQ(summary, (ServerSummary{Uuid{}, "unknown", "Oslo", "unknown", "??"}));
    EXPECT_EQ(parse_server_summary(nlohmann::json::parse("\"text\"")).country_code, "??");
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

TEST(WireguardKeypair, Rfc7748PublicKey) {
    auto secret = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    wireguard::crypto::Key private_key{};
    std::copy(secret.begin(), secret.end(), private_key.begin());
    auto expected = from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(wireguard_public_key(private_key).value(), base64_encode(expected));
}

TEST(WireguardKeypair, MadeOnceThenReused) {
    testing::FakeSecretStore secrets;
    auto first = get_or_create_wg_keypair(secrets);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->public_key.size(), 44u);
    auto stored = secrets.entries.at("wg_private_key");
    EXPECT_EQ(stored, base64_encode(first->private_key.bytes()));
    auto second = get_or_create_wg_keypair(secrets);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->private_key.bytes(), first->private_key.bytes());
    EXPECT_EQ(second->public_key, first->public_key);
}

TEST(WireguardKeypair, StoredKeyProblems) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool keyring_fails;
        std::string error;
    };
    const Case cases[] = {
        {"not base64", "%%%%", false, "Invalid stored WG key: "},
        {"31 bytes", short_key, false, "Stored WG key is not 32 bytes"},
        {"keyring down", std::nullopt, true, "Keychain error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeSecretStore secrets;
        if (c.stored) secrets.entries["wg_private_key"] = *c.stored;
        secrets.fail_loads = c.keyring_fails;
        auto pair = get_or_create_wg_keypair(secrets);
        ASSERT_FALSE(pair);
        EXPECT_THAT(pair.error().message(), StartsWith(c.error));
    }
    testing::FakeSecretStore unwritable;
    unwritable.fail_stores = true;
    EXPECT_FALSE(get_or_create_wg_keypair(unwritable));
    EXPECT_TRUE(unwritable.entries.empty());
}

TEST(Base64, StrictStandardForm) {
    EXPECT_EQ(*base64_decode("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
    EXPECT_EQ(*base64_decode(""), std::vector<std::uint8_t>{});
    for (const char* bad : {"aGk", "aG=k", "a-k=", "aGk=aGk=", "===="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace pellora::supabase
