#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fake account backend's tables and route logic, without any networking: a request in, a reply
// out. Not thread-safe; FakeBackend serialises access.
namespace pellora::fake {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;
    std::string target;  // path and query exactly as received
    HeaderList headers;  // in the order received
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;
    // Query parameters in order, percent- and '+'-decoded.
    std::vector<std::pair<std::string, std::string>> query() const;
};

struct FakeReply {
    int status = 200;
    HeaderList headers;
    std::string body;

    static FakeReply json(int status, const Json& body);
};

struct BackendConfig {
    std::string api_key;
    Json relays = Json::array();  // rows of relay_servers
    // The relay's WireGuard key and endpoint; empty: a key made at start and "public_ip:wireguard_port".
    std::string relay_public_key;
    std::string relay_endpoint;
    bool confirm_email = false;
    std::chrono::seconds access_token_lifetime{3600};
};

class BackendState {
public:
    explicit BackendState(BackendConfig config);

    FakeReply handle(const FakeRequest& request);

    // Test controls.
    std::string add_user(const std::string& email, const std::string& password, bool confirmed = true);
    void confirm_user(const std::string& email);
    void set_confirm_email(bool on) { config_.confirm_email = on; }
    // The account the authorize route signs in, created on first use.
    void set_oauth_user(const std::string& email) { oauth_email_ = email; }
    void expire_access_tokens();
    // A fresh token pair for a user, as a password sign-in would give.
    std::pair<std::string, std::string> issue_tokens(const std::string& email);
    const Json& user_sessions() const { return sessions_; }
    Json& relays() { return config_.relays; }
    const std::string& relay_public_key() const { return config_.relay_public_key; }

private:
    struct User {
        std::string id;
        std::string email;
        std::string password;
        bool confirmed;
        std::string created_at;
    };
    struct AccessToken {
        std::string user_id;
        std::chrono::system_clock::time_point expires_at;
    };
    struct PendingCode {
        std::string challenge;
        std::string method;
        std::string user_id;
    };

    FakeReply token(const FakeRequest& request);
    FakeReply password_grant(const Json& body);
    FakeReply pkce_grant(const Json& body);
    FakeReply refresh_grant(const Json& body);
    FakeReply signup(const FakeRequest& request);
    FakeReply get_user(const FakeRequest& request);
    FakeReply authorize(const FakeRequest& request);
    FakeReply relay_servers(const FakeRequest& request);
    FakeReply update_user_sessions(const FakeRequest& request);
    FakeReply generate_client_config(const FakeRequest& request);

    std::optional<FakeReply> check_api_key(const FakeRequest& request) const;
    // The signed-in user behind "Authorization: Bearer ...", if the token is live.
    const User* bearer_user(const FakeRequest& request) const;
    User* find_user_by_email(const std::string& email);
    const User* find_user_by_id(const std::string& id) const;
    Json session_json(const User& user);
    Json user_json(const User& user) const;
    Json server_summary(const Json& relay) const;
    const Json* find_relay(const std::string& id) const;

    BackendConfig config_;
    std::vector<User> users_;
    std::map<std::string, AccessToken> access_tokens_;
    std::map<std::string, std::string> refresh_tokens_;  // token -> user id; spent tokens removed
    std::map<std::string, std::string> spent_refresh_tokens_;
    std::map<std::string, PendingCode> pending_codes_;
    Json sessions_ = Json::array();
    std::string oauth_email_ = "oauth.user@pellora.test";
    std::uint32_t next_address_ = 2;
};

// Helpers shared with the tests.
std::string random_uuid();
std::string base64url_sha256(std::string_view text);
std::string rfc3339_now();

}  // namespace pellora::fake
