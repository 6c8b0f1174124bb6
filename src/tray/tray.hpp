#pragma once

#include "commands/events.hpp"
#include "errors/app_error.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkMenu GtkMenu;
typedef struct _AppIndicator AppIndicator;

// The one tray icon: the menu below on the configured image. It does not touch the tunnel; Connect
// and Disconnect are events the user interface acts on. Main thread only.
namespace pellora::tray {

inline constexpr std::string_view tray_tooltip = "Pellora - Disconnected";

struct TrayActions {
    std::function<void()> show_window;  // show and focus the window "main"
    std::function<void()> quit;         // end the application with status 0
    std::shared_ptr<commands::EventSink> events;
};

class TrayIcon {
public:
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    GtkMenu* menu() const { return menu_; }
    // The directory holding the image the tray host reads; empty when the themed fallback is used.
    std::string icon_directory() const;
    AppIndicator* indicator() const { return indicator_; }

    // What choosing the item with this id does; an unknown id does nothing.
    void on_menu_item(std::string_view id) const;

private:
    friend Result<std::unique_ptr<TrayIcon>> setup_tray(TrayActions actions);
    explicit TrayIcon(TrayActions actions);

    class IconFile;

    TrayActions actions_;
    std::unique_ptr<IconFile> icon_file_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
};

// The menu "Show Window", "Connect", "Disconnect", "Quit", the tooltip, the image. The icon
// registers over the process's shared session-bus connection (the desktop user's bus).
Result<std::unique_ptr<TrayIcon>> setup_tray(TrayActions actions);

}  // namespace pellora::tray
