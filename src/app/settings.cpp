#include "app/settings.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace pellora::app {

namespace {

constexpr std::size_t largest_settings_file = 64 * 1024;

constexpr std::array known_settings{"PELLORA_BACKEND_URL",     "PELLORA_BACKEND_API_KEY",
                                    "PELLORA_BACKEND_CA_FILE", "PELLORA_GEOLOCATION_URL",
                                    "PELLORA_GEOLOCATION_FALLBACK_URL", "PELLORA_UPDATE_URL",
                                    "PELLORA_UPDATE_CA_FILE"};

bool is_known_setting(std::string_view name) {
    return std::find(known_settings.begin(), known_settings.end(), name) != known_settings.end();
}

bool only_root_can_write(const struct stat& info, bool directory) {
    if (info.st_uid != 0) return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return directory && (info.st_mode & S_ISVTX) != 0;
}

Result<std::map<std::string, std::string, std::less<>>> parse_settings(const std::string& text,
                                                                        const std::string& path) {
    std::map<std::string, std::string, std::less<>> values;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        const std::string name = line.substr(0, equals);
        if (equals == std::string::npos || !is_known_setting(name)) {
            return AppError::config(fmt::format("{} line {}: not a setting of Pellora", path, number));
        }
        values[name] = line.substr(equals + 1);
    }
    return values;
}

Result<std::string> read_ca_file(const std::string& file, std::string_view what) {
    if (!is_root_controlled(file)) {
        return AppError::config(fmt::format("The {} CA file {} must belong to root and be writable by no one else",
                                            what, file));
    }
    std::ifstream in(file);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) return AppError::config(fmt::format("Cannot read the {} CA file {}", what, file));
    return pem.str();
}

}  // namespace

bool is_root_controlled(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return false;
    std::filesystem::path step;
    for (const auto& part : resolved) {
        step /= part;
        struct stat info {};
        if (::lstat(step.c_str(), &info) != 0) return false;
        if (!only_root_can_write(info, S_ISDIR(info.st_mode))) return false;
    }
    return true;
}

Result<EnvironmentLookup> load_core_settings(const std::string& path) {
    using Values = std::map<std::string, std::string, std::less<>>;
    auto values = std::make_shared<Values>();
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 && errno == ENOENT) {
        return EnvironmentLookup([](const char*) -> std::optional<std::string> { return std::nullopt; });
    }
    if (!is_root_controlled(path)) {
        return AppError::config(fmt::format("The settings file {} must belong to root and be writable by no one else",
                                            path));
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(largest_settings_file + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return AppError::config(fmt::format("Cannot read the settings file {}", path));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > largest_settings_file) {
        return AppError::config(fmt::format("The settings file {} is larger than 64 KiB", path));
    }
    auto parsed = parse_settings(text, path);
    if (!parsed) return parsed.error();
    *values = std::move(*parsed);
    return EnvironmentLookup([values](const char* name) -> std::optional<std::string> {
        const auto found = values->find(name);
        if (found == values->end() || found->second.empty()) return std::nullopt;
        return found->second;
    });
}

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
