#pragma once

#include "commands/command_registry.hpp"
#include "shell/bundle.hpp"
#include "shell/desktop_operations.hpp"
#include "shell/ipc_bridge.hpp"
#include "shell/navigation.hpp"
#include "shell/window_events.hpp"
#include "shell/window_operations.hpp"

#include <gdk/gdk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

// The one window, "main": undecorated (the page draws its own title bar), so this class also
// provides the move and resize handles a window manager would otherwise draw.
namespace pellora::shell {

struct WindowConfig {
    static constexpr const char* label = "main";
    static constexpr const char* title = "Pellora";
    static constexpr int width = 900;
    static constexpr int height = 600;
    static constexpr int min_width = 380;
    static constexpr int min_height = 640;  // larger than the initial height, so it wins
};

// The edge or corner a press at (x, y) inside a width × height window resizes from, if any: a
// 6-pixel border, with 14-pixel corners so a corner is easy to catch.
std::optional<GdkWindowEdge> resize_edge_at(int width, int height, double x, double y);

struct MainWindowOptions {
    const Bundle& bundle;
    std::string index_policy;
    const commands::CommandDispatcher& registry;
    std::shared_ptr<WindowEvents> events;
    ExternalOpener opener;
    // The page's close control; the window manager's close request is ignored.
    std::function<void()> on_close;
    // The desktop's services for the page; none when null.
    DesktopOperations* desktop = nullptr;
};

class MainWindow final : public WindowOperations {
public:
    explicit MainWindow(MainWindowOptions options);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // Loads the page and shows the window.
    void open();
    void show_and_focus();

    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    void close() override;
    void hide() override;
    bool is_maximized() const override;
    void start_dragging() override;

private:
    static int on_button_press(GtkWidget* widget, GdkEvent* event, MainWindow* self);
    static int on_button_release(GtkWidget* widget, GdkEvent* event, MainWindow* self);
    static int on_motion(GtkWidget* widget, GdkEvent* event, MainWindow* self);

    MainWindowOptions options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<IpcBridge> bridge_;
    GdkEvent* held_press_ = nullptr;  // the primary-button press a drag would start from
    bool resize_cursor_shown_ = false;
};

}  // namespace pellora::shell
