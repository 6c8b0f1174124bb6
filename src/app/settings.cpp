#include "app/settings.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellora::app {

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

namespace {

Result<std::string> read_ca_file(const std::string& file, std::string_view what) {
    std::ifstream in(file);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) return AppError::config(fmt::format("Cannot read the {} CA file {}", what, file));
    return pem.str();
}

}  // namespace

Result<supabase::BackendSettings> backend_settings(const EnvironmentLookup& environment) {
    supabase::BackendSettings settings;
    if (auto url = environment("PELLORA_BACKEND_URL")) settings.base_url = std::move(*url);
    if (auto key = environment("PELLORA_BACKEND_API_KEY")) settings.api_key = std::move(*key);
    if (auto file = environment("PELLORA_BACKEND_CA_FILE")) {
        auto pem = read_ca_file(*file, "backend");
        if (!pem) return pem.error();
        settings.trusted_ca_pem = std::move(*pem);
    }
    return settings;
}

Result<updater::UpdateSettings> update_settings(const EnvironmentLookup& environment) {
    updater::UpdateSettings settings;
    if (auto url = environment("PELLORA_UPDATE_URL")) settings.base_url = std::move(*url);
    if (auto file = environment("PELLORA_UPDATE_CA_FILE")) {
        auto pem = read_ca_file(*file, "update site");
        if (!pem) return pem.error();
        settings.trusted_ca_pem = std::move(*pem);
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
