#include "desktop/desktop_user.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>

namespace pellora::desktop {
namespace {

std::optional<uid_t> parse_uid(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    uid_t uid = 0;
    const auto* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, uid);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return uid;
}

std::vector<gid_t> groups_of(const std::string& name, gid_t primary) {
    int count = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) + 16);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::string bus_address_for(const std::string& runtime_dir) {
    std::unique_ptr<gchar, decltype(&g_free)> escaped(g_dbus_address_escape_value((runtime_dir + "/bus").c_str()),
                                                      &g_free);
    return fmt::format("unix:path={}", escaped.get());
}

}  // namespace

Result<DesktopUser> desktop_user_from_environment(const EnvironmentLookup& environment) {
    std::optional<uid_t> uid = parse_uid(environment("PKEXEC_UID"));
    if (!uid) uid = parse_uid(environment("SUDO_UID"));
    if (!uid) uid = ::getuid();

    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return AppError::other(fmt::format("No user account for uid {}", *uid));
    }

    DesktopUser user;
    user.uid = *uid;
    user.gid = entry.pw_gid;
    user.name = entry.pw_name;
    user.home = entry.pw_dir;
    user.groups = groups_of(user.name, user.gid);
    auto runtime_dir = environment("XDG_RUNTIME_DIR");
    user.runtime_dir = runtime_dir && !runtime_dir->empty() ? *runtime_dir : fmt::format("/run/user/{}", *uid);
    user.bus_address = bus_address_for(user.runtime_dir);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
        if (auto value = environment(name)) user.display.emplace_back(name, *value);
    }
    return user;
}

Result<DesktopUser> desktop_user_from_process_environment() {
    return desktop_user_from_environment(process_environment);
}

}  // namespace pellora::desktop
