#include "tray/tray.hpp"

#include "logging/log.hpp"
#include "shell/bundle.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace pellora::tray {
namespace {

struct MenuEntry {
    const char* id;
    const char* text;
};

constexpr std::array<MenuEntry, 4> menu_entries{{
    {"show", "Show Window"},
    {"connect", "Connect"},
    {"disconnect", "Disconnect"},
    {"quit", "Quit"},
}};

constexpr const char* item_id_key = "pellora-menu-id";
constexpr const char* indicator_id = "org.pellora.client";
constexpr const char* image_name = "icon";               // icon.png in the image directory
constexpr const char* fallback_icon_name = "network-vpn";  // from the icon theme

const logging::Logger log{"tray"};

constexpr std::string_view icon_directory_prefix = "pellora-tray-";

// A window killed outright (or its display) leaves its image directory behind; the next start
// removes what only an earlier instance can have made: our prefix, holding nothing but the image.
void remove_stale_icon_directories(const std::string& parent) {
    GDir* listing = g_dir_open(parent.c_str(), 0, nullptr);
    if (!listing) return;
    while (const gchar* name = g_dir_read_name(listing)) {
        if (!std::string_view(name).starts_with(icon_directory_prefix)) continue;
        const std::string directory = parent + "/" + name;
        struct stat info {};
        if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        (void)::unlink((directory + "/" + image_name + ".png").c_str());
        (void)::rmdir(directory.c_str());
    }
    g_dir_close(listing);
}

}  // namespace

// The tray host runs as the desktop user and reads the image by path, so it lives in a fresh
// directory in the user's runtime directory (readable by the host, a public picture, nothing more),
// removed with the icon.
class TrayIcon::IconFile {
public:
    static std::unique_ptr<IconFile> write() {
        const auto* image = shell::Bundle(shell::tray_icon_bundle()).find("/icon.png");
        const std::string bytes = image ? shell::inflate(*image) : std::string();
        if (bytes.empty()) return nullptr;
        const std::string parent = g_get_user_runtime_dir();
        remove_stale_icon_directories(parent);
        std::string pattern = parent + "/" + std::string(icon_directory_prefix) + "XXXXXX";
        if (!g_mkdtemp(pattern.data())) {
            log.warn("Failed to write the tray image", {{"error", g_strerror(errno)}, {"directory", parent}});
            return nullptr;
        }
        std::unique_ptr<IconFile> file(new IconFile(pattern));
        GError* error = nullptr;
        if (::chmod(file->directory_.c_str(), 0755) != 0 ||
            !g_file_set_contents(file->path().c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error) ||
            ::chmod(file->path().c_str(), 0644) != 0) {
            log.warn("Failed to write the tray image", {{"error", error ? error->message : "chmod failed"}});
            if (error) g_error_free(error);
            return nullptr;
        }
        return file;
    }
    ~IconFile() {
        ::unlink(path().c_str());
        ::rmdir(directory_.c_str());
    }
    const std::string& directory() const { return directory_; }

private:
    explicit IconFile(std::string directory) : directory_(std::move(directory)) {}
    std::string path() const { return directory_ + "/" + image_name + ".png"; }

    std::string directory_;
};

TrayIcon::TrayIcon(TrayActions actions) : actions_(std::move(actions)) {}

std::string TrayIcon::icon_directory() const { return icon_file_ ? icon_file_->directory() : std::string(); }

void TrayIcon::on_menu_item(std::string_view id) const {
    if (id == "show") {
        if (actions_.show_window) actions_.show_window();
    } else if (id == "quit") {
        if (actions_.quit) actions_.quit();
    } else if (id == "connect" || id == "disconnect") {
        if (!actions_.events) return;
        try {
            actions_.events->emit(id == "connect" ? "tray-connect" : "tray-disconnect", nullptr);
        } catch (const std::exception&) {
            // An event that cannot be delivered is dropped.
        }
    }
}

TrayIcon::~TrayIcon() {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
}

Result<std::unique_ptr<TrayIcon>> setup_tray(TrayActions actions) {
    std::unique_ptr<TrayIcon> icon(new TrayIcon(std::move(actions)));
    icon->menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
    for (const auto& entry : menu_entries) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
        if (!item) return AppError::other(std::string("Failed to create tray menu item ") + entry.id);
        g_object_set_data(G_OBJECT(item), item_id_key, const_cast<char*>(entry.id));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, TrayIcon* self) {
                             self->on_menu_item(static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), item_id_key)));
                         }),
                         icon.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu_), item);
        gtk_widget_show(item);
    }

    icon->icon_file_ = TrayIcon::IconFile::write();
    icon->indicator_ = app_indicator_new(indicator_id, icon->icon_file_ ? image_name : fallback_icon_name,
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon->indicator_) return AppError::other("Failed to create the tray icon");
    if (icon->icon_file_) app_indicator_set_icon_theme_path(icon->indicator_, icon->icon_file_->directory().c_str());
    const std::string tooltip{tray_tooltip};
    app_indicator_set_title(icon->indicator_, tooltip.c_str());
    app_indicator_set_menu(icon->indicator_, icon->menu_);
    app_indicator_set_status(icon->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return icon;
}

}  // namespace pellora::tray
