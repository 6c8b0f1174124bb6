#pragma once

#include "commands/server_commands.hpp"
#include "errors/app_error.hpp"
#include "supabase/supabase_client.hpp"
#include "updater/updater.hpp"

#include <functional>
#include <optional>
#include <string>

// Start-up settings read from the environment. A root process started through pkexec gets a clean
// environment, so only someone who already is root (the lab, a developer) can set these.
namespace pellora::app {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_environment(const char* name);

// PELLORA_BACKEND_URL, PELLORA_BACKEND_API_KEY, PELLORA_BACKEND_CA_FILE (PEM trusted instead of the
// system store). Unset values keep the built-in ones; a CA file that cannot be read is an error.
Result<supabase::BackendSettings> backend_settings(const EnvironmentLookup& environment);

// PELLORA_GEOLOCATION_URL and PELLORA_GEOLOCATION_FALLBACK_URL.
commands::GeolocationSettings geolocation_settings(const EnvironmentLookup& environment);

// PELLORA_UPDATE_URL and PELLORA_UPDATE_CA_FILE (PEM trusted instead of the system store).
Result<updater::UpdateSettings> update_settings(const EnvironmentLookup& environment);

}  // namespace pellora::app
