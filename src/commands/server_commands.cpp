#include "commands/server_commands.hpp"

#include "commands/session_events.hpp"

#include "http/http_client.hpp"
#include "json/document.hpp"
#include "latency/latency.hpp"
#include "supabase/supabase_client.hpp"

#include <memory>

namespace pellora::commands {
namespace {

double number_or_zero(const nlohmann::json& answer, std::string_view key) {
    if (!answer.is_object()) return 0.0;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string text_or(const nlohmann::json& answer, std::string_view key, std::string fallback) {
    if (!answer.is_object()) return fallback;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The service's JSON answer, or nothing when it could not be asked, refused, or did not answer JSON.
runtime::Task<std::optional<nlohmann::json>> ask_service(std::shared_ptr<http::HttpClient> http, std::string url) {
    if (!http) co_return std::nullopt;
    // A named request: g++ 12 destroys an aggregate temporary in a co_await argument twice.
    http::HttpRequest request;
    request.url = std::move(url);
    auto response = co_await http->send(std::move(request));
    if (!response || !response->is_success()) co_return std::nullopt;
    const auto body = response->text();
    if (!body) co_return std::nullopt;
    auto parsed = json::Document::parse(*body);
    if (!parsed) co_return std::nullopt;
    co_return std::move(*parsed).take_root();
}

runtime::Task<Result<UserLocation>> locate_user(std::shared_ptr<http::HttpClient> http, GeolocationSettings settings) {
    if (auto answer = co_await ask_service(http, settings.primary_base_url + "/json/?fields=lat,lon,city,countryCode")) {
        co_return location_from_primary(*answer);
    }
    if (auto answer = co_await ask_service(http, settings.fallback_base_url + "/json/")) {
        co_return location_from_fallback(*answer);
    }
    co_return AppError::network("Failed to get user location from all providers");
}

std::shared_ptr<http::HttpClient> geolocation_client(const GeolocationSettings& settings) {
    auto created = http::HttpClient::create({.total_timeout = settings.request_timeout,
                                             .connect_timeout = settings.connect_timeout,
                                             .trusted_ca_pem = settings.trusted_ca_pem});
    return created ? std::move(*created) : nullptr;
}

runtime::Task<Result<std::vector<RelayServer>>> request_servers(const AuthContext& context, const std::string& token) {
    co_return co_await context.supabase->fetch_servers(token);
}

}  // namespace

runtime::Task<Result<std::vector<RelayServer>>> fetch_servers(AuthContext context) {
    auto token = co_await get_access_token(context);
    if (!token) co_return token.error();
    auto servers = co_await request_servers(context, *token);
    if (!servers && servers.error().kind() == AppError::Kind::Unauthorized) {
        auto refreshed = co_await try_refresh_token(context);
        if (!refreshed) {
            // Only a refusal signs the user out; an unanswered refresh (offline, a stalled link) keeps the session.
            if (!backend_refused(refreshed.error())) co_return refreshed.error();
            emit_force_logout(*context.events);
            co_return AppError::unauthorized();
        }
        servers = co_await request_servers(context, *refreshed);
    }
    if (!servers) co_return servers.error();
    {
        auto state = co_await context.app_state->write();
        state->servers = *servers;
    }
    co_return servers;
}

std::int64_t relay_load(const RelayServer& server) {
    if (server.max_clients < 1) return 100;
    return std::int64_t{server.current_clients} * 100 / server.max_clients;
}

std::optional<RelayServer> recommend_server(const std::vector<RelayServer>& servers) {
    const RelayServer* candidate = nullptr;
    for (const auto& server : servers) {
        if (server.status != "online") continue;
        if (!candidate || relay_load(server) < relay_load(*candidate)) candidate = &server;
    }
    if (!candidate) return std::nullopt;
    return *candidate;
}

UserLocation location_from_primary(const nlohmann::json& answer) {
    return {number_or_zero(answer, "lat"), number_or_zero(answer, "lon"), text_or(answer, "city", "Unknown"),
            text_or(answer, "countryCode", "??")};
}

UserLocation location_from_fallback(const nlohmann::json& answer) {
    return {number_or_zero(answer, "latitude"), number_or_zero(answer, "longitude"),
            text_or(answer, "city", "Unknown"), text_or(answer, "country_code", "??")};
}

void register_server_commands(CommandRegistry& registry, const GeolocationSettings& geolocation) {
    if (registry.shared().app_state) {
        registry.add("get_recommended_server", [](CommandContext context) -> runtime::Task<Result<std::optional<RelayServer>>> {
            auto state = co_await context.shared.app_state->read();
            co_return recommend_server(state->servers);
        });
        registry.add("ping_servers", [](CommandContext context) -> runtime::Task<Result<std::vector<ServerLatency>>> {
            std::vector<RelayServer> servers;
            {
                auto state = co_await context.shared.app_state->read();
                servers = state->servers;
            }
            co_return co_await latency::ping_all_servers(std::move(servers));
        });
    }
    registry.add("get_user_location",
                 [http = geolocation_client(geolocation), geolocation](CommandContext) {
                     return locate_user(http, geolocation);
                 });
}

void register_fetch_servers(CommandRegistry& registry, AuthContext context) {
    registry.add("fetch_servers", [context](CommandContext) { return fetch_servers(context); });
}

}  // namespace pellora::commands
