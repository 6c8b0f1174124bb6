#include "tray/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <array>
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
constexpr const char* icon_name = "network-vpn";

}  // namespace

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

    icon->indicator_ = app_indicator_new(indicator_id, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon->indicator_) return AppError::other("Failed to create the tray icon");
    const std::string tooltip{tray_tooltip};
    app_indicator_set_title(icon->indicator_, tooltip.c_str());
    app_indicator_set_menu(icon->indicator_, icon->menu_);
    app_indicator_set_status(icon->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return icon;
}

}  // namespace pellora::tray
