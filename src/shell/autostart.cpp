#include "shell/autostart.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace pellora::shell {
namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

AppError autostart_error(const std::string& what, const std::string& why) {
    return AppError::other("Cannot " + what + " the autostart entry: " + why);
}

}  // namespace

std::filesystem::path autostart_entry_path(const char* config_home, const char* home) {
    std::filesystem::path base;
    if (config_home && std::filesystem::path(config_home).is_absolute()) {
        base = config_home;
    } else if (home && std::filesystem::path(home).is_absolute()) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return base / "autostart" / autostart_file_name;
}

std::string desktop_exec_value(const std::string& executable) {
    std::string quoted = "\"";
    for (const char c : executable) {
        // A percent sign would need the field-code escape "%%", which desktops do not all undo.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%') return {};
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string autostart_entry_text(const std::string& executable) {
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NAME, "Pellora");
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_COMMENT, "Start Pellora when you log in");
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC, desktop_exec_value(executable).c_str());
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_ICON, "network-vpn");
    g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(file.get(), group, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    std::string text(data, length);
    g_free(data);
    return text;
}

Result<void> set_autostart_entry(const std::filesystem::path& entry, bool enabled, const std::string& executable) {
    if (entry.empty()) return autostart_error(enabled ? "write" : "remove", "no configuration directory");
    if (!enabled) {
        if (g_unlink(entry.c_str()) != 0 && errno != ENOENT) return autostart_error("remove", std::strerror(errno));
        return {};
    }
    if (desktop_exec_value(executable).empty()) return autostart_error("write", "the program's path cannot be written");
    if (g_mkdir_with_parents(entry.parent_path().c_str(), 0700) != 0) return autostart_error("write", std::strerror(errno));
    const std::string text = autostart_entry_text(executable);
    GError* error = nullptr;
    // Written to a temporary file and renamed: the desktop never reads half an entry.
    if (!g_file_set_contents(entry.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
        const std::string why = error->message;
        g_error_free(error);
        return autostart_error("write", why);
    }
    return {};
}

std::string running_executable() {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // A running program whose file an update replaced.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace pellora::shell
