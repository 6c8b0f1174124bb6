#include "desktop/elevation.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pellora::desktop {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 if it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte: no overlongs, no surrogates
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Why a user other than root could change `path` (one step of a resolved path), if they could.
std::optional<AppError> unsafe_for_elevation(const std::filesystem::path& path) {
    struct stat status {};
    const std::string shown = display_form(path.string());
    if (::lstat(path.c_str(), &status) != 0) return AppError::other(fmt::format("{}: {}", shown, std::strerror(errno)));
    if (status.st_uid != 0) return AppError::other(fmt::format("{} is not owned by root", shown));
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return AppError::other(fmt::format("{} is writable by others than root", shown));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string display_form(std::string_view text) {
    std::string shown;
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            shown += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            shown.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return shown;
}

std::vector<std::string> pkexec_arguments(const EnvironmentLookup& environment, const std::string& core) {
    std::vector<std::string> result{core};
    for (std::string_view name : forwarded_variables) {
        auto value = environment(name);
        if (value && is_valid_utf8(*value) && value->size() <= forwarded_value_limit) {
            result.push_back(fmt::format("{}={}", name, *value));
        }
    }
    return result;
}

Result<ForwardedVariables> read_forwarded_arguments(const std::vector<std::string>& arguments) {
    ForwardedVariables variables;
    for (const auto& argument : arguments) {
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const auto known = std::find(std::begin(forwarded_variables), std::end(forwarded_variables), name);
        if (equals == std::string::npos || known == std::end(forwarded_variables)) {
            return AppError::other(fmt::format("unexpected argument \"{}\"", display_form(name.substr(0, 64))));
        }
        for (const auto& [seen, _] : variables) {
            if (seen == name) return AppError::other(fmt::format("{} given twice", name));
        }
        std::string value = argument.substr(equals + 1);
        if (value.size() > forwarded_value_limit || !is_valid_utf8(value)) {
            return AppError::other(fmt::format("{} is not text of at most {} bytes", name, forwarded_value_limit));
        }
        const bool is_path = name == "XAUTHORITY" || name == "XDG_RUNTIME_DIR";
        if (is_path && !value.empty() && value.front() != '/') {
            return AppError::other(fmt::format("{} is not an absolute path", name));
        }
        variables.emplace_back(name, std::move(value));
    }
    return variables;
}

Result<std::string> core_for_elevation(const std::string& core) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(core, error);
    if (error) return AppError::other(fmt::format("{}: {}", display_form(core), error.message()));
    std::filesystem::path walked = "/";
    if (auto refused = unsafe_for_elevation(walked)) return *refused;
    for (const auto& part : resolved.relative_path()) {
        walked /= part;
        if (auto refused = unsafe_for_elevation(walked)) return *refused;
    }
    if (!std::filesystem::is_regular_file(resolved, error)) {
        return AppError::other(fmt::format("{} is not a regular file", display_form(resolved.string())));
    }
    return resolved.string();
}

}  // namespace pellora::desktop
