#include "app/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellora::app {

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

Result<supabase::BackendSettings> backend_settings(const EnvironmentLookup& environment) {
    supabase::BackendSettings settings;
    if (auto url = environment("PELLORA_BACKEND_URL")) settings.base_url = std::move(*url);
    if (auto key = environment("PELLORA_BACKEND_API_KEY")) settings.api_key = std::move(*key);
    if (auto file = environment("PELLORA_BACKEND_CA_FILE")) {
        std::ifstream in(*file);
        std::ostringstream pem;
        pem << in.rdbuf();
        if (!in || pem.str().empty()) return AppError::config("Cannot read the backend CA file " + *file);
        settings.trusted_ca_pem = pem.str();
    }
    return settings;
}

commands::GeolocationSettings geolocation_settings(const EnvironmentLookup& environment) {
    commands::GeolocationSettings settings;
    if (auto url = environment("PELLORA_GEOLOCATION_URL")) settings.primary_base_url = std::move(*url);
    if (auto url = environment("PELLORA_GEOLOCATION_FALLBACK_URL")) settings.fallback_base_url = std::move(*url);
    return settings;
}

}  // namespace pellora::app
