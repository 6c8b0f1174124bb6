#pragma once

#include "commands/auth_commands.hpp"
#include "commands/command_registry.hpp"
#include "state/records.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellora::commands {

// The two public IP-geolocation services, asked in this order. Base addresses are scheme and host
// (and port), no trailing slash; the paths and member names are the services' own.
struct GeolocationSettings {
    std::string primary_base_url = "http://ip-api.com";
    std::string fallback_base_url = "https://ipapi.co";
    std::string trusted_ca_pem;  // tests only; empty uses the system store
    std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
};

// Percent of capacity in use; 100 for a relay without capacity. 64-bit, so no client count overflows.
std::int64_t relay_load(const RelayServer& server);

// The least-loaded relay whose status is exactly "online"; equal loads keep the earlier relay.
std::optional<RelayServer> recommend_server(const std::vector<RelayServer>& servers);

// A service answer that lacks a member yields 0.0, "Unknown" or "??" for it.
UserLocation location_from_primary(const nlohmann::json& answer);
UserLocation location_from_fallback(const nlohmann::json& answer);

// The relay list from the backend, stored in AppState; one refresh on 401, "force-logout" when that fails.
runtime::Task<Result<std::vector<RelayServer>>> fetch_servers(AuthContext context);

// get_recommended_server, ping_servers (need the shared AppState) and get_user_location.
void register_server_commands(CommandRegistry& registry, const GeolocationSettings& geolocation);
// fetch_servers.
void register_fetch_servers(CommandRegistry& registry, AuthContext context);

}  // namespace pellora::commands
