#include "desktop/scheme_registration.hpp"

#include "desktop/elevation.hpp"
#include "logging/log.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace pellora::desktop {
namespace {

const logging::Logger log{"desktop"};

template <class T>
using GObjectPtr = std::unique_ptr<T, decltype(&g_object_unref)>;
using KeyFilePtr = std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)>;

std::string canonical_or_same(const std::string& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved.string();
}

struct Handler {
    std::string desktop_file;
    std::string program;  // resolved as the desktop would find it
};

// The program an Exec line starts, unquoted (GIO's own "executable" keeps the quotes).
std::optional<std::string> program_of(const char* commandline) {
    gchar** argv = nullptr;
    if (commandline == nullptr || !g_shell_parse_argv(commandline, nullptr, &argv, nullptr)) return std::nullopt;
    std::string program = argv[0];
    g_strfreev(argv);
    if (!program.starts_with('/')) {
        std::unique_ptr<gchar, decltype(&g_free)> found(g_find_program_in_path(program.c_str()), &g_free);
        if (!found) return program;
        program = found.get();
    }
    return canonical_or_same(program);
}

std::optional<Handler> handler_of(GAppInfo* info) {
    if (info == nullptr || !G_IS_DESKTOP_APP_INFO(info)) return std::nullopt;
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
    auto program = program_of(g_app_info_get_commandline(info));
    if (file == nullptr || !program) return std::nullopt;
    return Handler{file, std::move(*program)};
}

bool is_installed_for(const std::string& self) {
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
        const auto file = std::filesystem::path(*dir) / "applications" / installed_desktop_id;
        GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()), &g_object_unref);
        if (!info) continue;
        const auto handler = handler_of(G_APP_INFO(info.get()));
        if (handler && handler->program == self) return true;
    }
    return false;
}

std::optional<Handler> current_handler() {
    const std::string type(scheme_handler_type);
    GObjectPtr<GAppInfo> info(g_app_info_get_default_for_type(type.c_str(), FALSE), &g_object_unref);
    if (!info) return std::nullopt;
    return handler_of(info.get());
}

// An installed Pellora's desktop file lies outside the user's own data directory.
bool is_installed_pellora(const Handler& handler) {
    const std::string user_dir = std::string(g_get_user_data_dir()) + "/";
    return !handler.desktop_file.starts_with(user_dir) &&
           std::filesystem::path(handler.program).filename() == "pellora";
}

bool save(GKeyFile* file, const std::filesystem::path& path) {
    GError* error = nullptr;
    if (g_mkdir_with_parents(path.parent_path().c_str(), 0700) != 0 ||
        !g_key_file_save_to_file(file, path.c_str(), &error)) {
        log.warn("Failed to register as the handler of pellora: links",
                 {{"file", path.string()}, {"error", error != nullptr ? error->message : "cannot create its directory"}});
        if (error != nullptr) g_error_free(error);
        return false;
    }
    return true;
}

bool write_local_desktop_file(const std::string& self) {
    KeyFilePtr file(g_key_file_new(), &g_key_file_unref);
    constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NAME, "Pellora");
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_COMMENT, "Pellora started from where it was built");
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_EXEC, desktop_exec_line(self).c_str());
    g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    // Only the links' handler: the menu keeps showing the installed Pellora, if any.
    g_key_file_set_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
    g_key_file_set_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE,
                          (std::string(scheme_handler_type) + ";").c_str());
    return save(file.get(), std::filesystem::path(g_get_user_data_dir()) / "applications" / local_desktop_id);
}

// As GIO's own "set as default" writes it, without GIO's cached view of the applications directories,
// which does not yet know the file written a moment ago.
bool make_local_default() {
    const auto path = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
    KeyFilePtr file(g_key_file_new(), &g_key_file_unref);
    (void)g_key_file_load_from_file(file.get(), path.c_str(),
                                    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), nullptr);
    const std::string type(scheme_handler_type), id(local_desktop_id);
    g_key_file_set_string(file.get(), "Default Applications", type.c_str(), id.c_str());
    g_key_file_set_string(file.get(), "Added Associations", type.c_str(), (id + ";").c_str());
    return save(file.get(), path);
}

}  // namespace

// In double quotes with `"`, `` ` ``, `$` and `\` escaped.
std::string desktop_exec_line(const std::string& program) {
    if (program.find_first_of(" \t\"'\\><~|&;$*?#()`") == std::string::npos) return program + " %u";
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\" %u";
}

SchemeRegistration register_scheme_handler() {
    const std::string self = canonical_or_same("/proc/self/exe");
    // GIO looks a program up by its Exec text as written, so a `%` (written `%%` there) is never found.
    if (!is_valid_utf8(self) || self.find_first_of("\n%") != std::string::npos) {
        log.warn("Not registered as the handler of pellora: links: its path is not text without a newline or '%'");
        return SchemeRegistration::Failed;
    }
    if (is_installed_for(self)) return SchemeRegistration::Installed;
    if (const auto current = current_handler(); current && (current->program == self || is_installed_pellora(*current))) {
        return SchemeRegistration::Kept;
    }
    if (!write_local_desktop_file(self) || !make_local_default()) return SchemeRegistration::Failed;
    log.info("Registered as the handler of pellora: links", {{"program", self}});
    return SchemeRegistration::Registered;
}

}  // namespace pellora::desktop
