#pragma once

#include "errors/app_error.hpp"
#include "http/http_client.hpp"
#include "state/records.hpp"
#include "supabase/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one client of the hosted account backend: Auth (/auth/v1/), the REST tables (/rest/v1/) and
// the edge functions (/functions/v1/). It holds no session: callers pass tokens into every call.
namespace pellora::supabase {

template <class T>
using Task = boost::asio::awaitable<T>;

// The operator's project. The lab and the tests construct the client with their own values.
inline constexpr std::string_view default_base_url = "https://pelloraaccounts0prod.supabase.co";
inline constexpr std::string_view default_api_key =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6InBlbGxvcmFhY2NvdW50czBwcm9kIiwicm9sZSI6"
    "ImFub24iLCJpYXQiOjE3MzU2ODk2MDAsImV4cCI6MjA1MTIyMjQwMH0.6urb3J9T_tTx4h9nrlRYcj34240wrSUmaO9tZ_yaP8U";

struct BackendSettings {
    std::string base_url = std::string(default_base_url);  // scheme and host, no trailing slash
    std::string api_key = std::string(default_api_key);
    // PEM certificates trusted instead of the system store; only tests and the lab set it.
    std::string trusted_ca_pem;
    std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
};

struct PkceAuthorization {
    std::string url;
    std::string code_challenge;
    std::string code_verifier;
};

class SupabaseClient {
public:
    // Never fails: without a working HTTP client every request fails with Network instead.
    explicit SupabaseClient(BackendSettings settings = {});
    SupabaseClient(std::string base_url, std::string api_key);

    const std::string& base_url() const { return settings_.base_url; }

    Task<Result<AuthResponse>> login(std::string email, std::string password) const;
    Task<Result<AuthResponse>> signup(std::string email, std::string password) const;
    Task<Result<AuthResponse>> exchange_pkce_code(std::string auth_code, std::string code_verifier) const;
    Task<Result<RefreshResponse>> refresh_token(std::string refresh_token) const;
    Task<Result<AuthUser>> get_user(std::string access_token) const;

    // Synchronous; sends nothing.
    Result<PkceAuthorization> generate_pkce_oauth_url(std::string_view provider) const;

    // 401 is Unauthorized so that callers can refresh and ask once more.
    Task<Result<std::vector<RelayServer>>> fetch_servers(std::string access_token) const;
    Task<Result<nlohmann::json>> generate_client_config(std::string access_token, std::string client_public_key,
                                                        std::optional<Uuid> entry_server_id,
                                                        std::optional<Uuid> exit_server_id,
                                                        std::optional<std::string> bonding_mode) const;

    // Best effort: a refusal is logged and counts as done; only a request without answer fails.
    Task<Result<void>> session_heartbeat(std::string access_token, Uuid session_id) const;
    Task<Result<void>> terminate_session(std::string access_token, Uuid session_id) const;

    // Ends every request in flight (a Network error for their callers); before the workers go.
    void stop() const {
        if (http_) http_->stop();
    }

    // The clock the session reports read; tests pin it.
    void set_clock_for_tests(std::function<json::UtcTime()> clock) { clock_ = std::move(clock); }

private:
    struct RequestParts {
        std::string method;
        std::string path_and_query;
        std::optional<std::string> access_token;
        std::optional<std::string> json_body;
        bool prefer_minimal = false;
    };

    Task<Result<http::HttpResponse>> send(RequestParts parts) const;

    BackendSettings settings_;
    std::shared_ptr<http::HttpClient> http_;
    std::function<json::UtcTime()> clock_;
};

// The time text of the session reports: RFC 3339 with "+00:00" and 3, 6 or 9 fraction digits
// (none on a whole second).
std::string format_session_time(json::UtcTime time);

}  // namespace pellora::supabase
