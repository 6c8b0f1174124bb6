#include "desktop/core_environment.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace pellora::desktop {
namespace {

constexpr std::size_t longest_value = 4096;

bool plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// host:display[.screen], the host part optional.
bool is_display(std::string_view value) {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos || value.size() > 255) return false;
    const std::string_view host = value.substr(0, colon);
    std::string_view number = value.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), plain_name_char)) return false;
    if (const auto dot = number.find('.'); dot != std::string_view::npos) {
        if (!all_digits(number.substr(dot + 1))) return false;
        number = number.substr(0, dot);
    }
    return all_digits(number);
}

bool is_wayland_display(std::string_view value) {
    if (value.empty() || value.size() > 255) return false;
    if (value.front() == '/') return is_valid_utf8(value);
    return std::all_of(value.begin(), value.end(), plain_name_char);
}

bool is_absolute_path(std::string_view value) {
    return !value.empty() && value.front() == '/' && value.size() <= longest_value && is_valid_utf8(value);
}

std::optional<uid_t> parse_uid(const std::optional<std::string>& text) {
    if (!text || !all_digits(*text)) return std::nullopt;
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), uid);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return uid;
}

std::string root_home() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(0, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/root";
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    std::sort(entries.begin(), entries.end());
    return entries;
}

[[noreturn]] void give_up(const char* step) {
    std::fprintf(stderr, "pellora-core: cannot set its own environment (%s): %s\n", step, std::strerror(errno));
    std::_Exit(1);
}

}  // namespace

bool is_private_directory_of(const std::string& path, uid_t uid) {
    struct stat info {};
    if (!is_absolute_path(path) || ::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::vector<std::string> core_environment(const EnvironmentLookup& environment) {
    std::vector<std::string> entries{fmt::format("PATH={}", core_search_path), fmt::format("HOME={}", root_home())};
    const auto keep = [&](std::string_view name, const std::string& value) {
        entries.push_back(fmt::format("{}={}", name, value));
    };
    if (auto level = environment("SPDLOG_LEVEL"); level && level->size() <= 1024 && is_valid_utf8(*level)) {
        keep("SPDLOG_LEVEL", *level);
    }
    std::optional<uid_t> desktop_uid;
    for (std::string_view name : {"PKEXEC_UID", "SUDO_UID"}) {
        if (auto uid = parse_uid(environment(name))) {
            keep(name, std::to_string(*uid));
            desktop_uid = uid;
            break;
        }
    }
    if (auto value = environment("DISPLAY"); value && is_display(*value)) keep("DISPLAY", *value);
    if (auto value = environment("WAYLAND_DISPLAY"); value && is_wayland_display(*value)) {
        keep("WAYLAND_DISPLAY", *value);
    }
    if (auto value = environment("XAUTHORITY"); value && is_absolute_path(*value)) keep("XAUTHORITY", *value);
    // Another account's directory would give the core that account's session bus and browser.
    const uid_t owner = desktop_uid.value_or(::getuid());
    if (auto value = environment("XDG_RUNTIME_DIR"); value && is_private_directory_of(*value, owner)) {
        keep("XDG_RUNTIME_DIR", *value);
    }
    // Root at its own desktop keeps its own bus; for anyone else the bus is the one in their runtime
    // directory, reached as them.
    if (auto value = environment("DBUS_SESSION_BUS_ADDRESS");
        owner == 0 && value && value->size() <= longest_value && is_valid_utf8(*value)) {
        keep("DBUS_SESSION_BUS_ADDRESS", *value);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

void keep_only_core_environment() {
    const auto wanted = core_environment(process_environment);
    if (current_environment() == wanted) return;
    if (::clearenv() != 0) give_up("clearenv");
    for (const auto& entry : wanted) {
        const auto equals = entry.find('=');
        if (::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1) != 0) give_up("setenv");
    }
}

void settle_core_environment(const std::vector<std::string>& arguments) {
    auto wanted = core_environment(process_environment);
    if (current_environment() == wanted) return;

    // The restart's own name marks it: a second difference is settled in place, never by a loop.
    static constexpr const char* restarted_name = "pellora-core";
    if (std::string_view(program_invocation_name) != restarted_name) {
        std::vector<char*> envp;
        for (auto& entry : wanted) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> argument_storage{restarted_name};
        argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : argument_storage) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execve("/proc/self/exe", argv.data(), envp.data());
    }
    // No restart possible (no /proc), or a second one asked for: nothing read from here on sees the rest.
    keep_only_core_environment();
}

}  // namespace pellora::desktop
