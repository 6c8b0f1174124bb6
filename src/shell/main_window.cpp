#include "shell/main_window.hpp"

#include "shell/ui_scheme.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

namespace pellora::shell {

std::optional<GdkWindowEdge> resize_edge_at(int width, int height, double x, double y) {
    constexpr int resize_border = 6;
    constexpr int resize_corner = 14;
    const bool left = x < resize_border, right = x >= width - resize_border;
    const bool top = y < resize_border, bottom = y >= height - resize_border;
    const bool near_left = x < resize_corner, near_right = x >= width - resize_corner;
    const bool near_top = y < resize_corner, near_bottom = y >= height - resize_corner;
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

namespace {

std::optional<GdkWindowEdge> edge_at(GtkWidget* widget, double x, double y) {
    return resize_edge_at(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), x, y);
}

const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
    }
}

WebKitWebView* new_web_view(const MainWindowOptions& options) {
    // Ephemeral: the page keeps nothing on disk, and neither does its web process.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_ui_scheme(context, options.bundle, options.index_policy);
    // A download would fetch from the network and write into a home directory as root.
    g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(context);
#ifdef NDEBUG
    // Its entries (download, inspect, open in a new window) are not for this page.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                                          gpointer) -> gboolean { return TRUE; }),
                     nullptr);
#endif
    return view;
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options) : options_(std::move(options)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window_), WindowConfig::label);
    gtk_window_set_title(window_, WindowConfig::title);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_default_size(window_, WindowConfig::width, WindowConfig::height);
    GdkGeometry limits{};
    limits.min_width = WindowConfig::min_width;
    limits.min_height = WindowConfig::min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    view_ = new_web_view(options_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);

    install_navigation_guard(view_, options_.opener);
    bridge_ = std::make_unique<IpcBridge>(view_, options_.registry, *this, options_.desktop);
    options_.events->add_view(view_);
}

MainWindow::~MainWindow() {
    options_.events->remove_view(view_);
    bridge_.reset();
    g_signal_handlers_disconnect_by_data(view_, this);
    // The view may outlive the window for a moment (WebKit holds references to it).
    g_signal_handlers_disconnect_by_data(view_, &options_.opener);
    if (held_press_) gdk_event_free(held_press_);
    gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::open() {
    const std::string start{ui_start_uri};
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::show_and_focus() {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void MainWindow::minimize() { gtk_window_iconify(window_); }
void MainWindow::maximize() { gtk_window_maximize(window_); }
void MainWindow::unmaximize() { gtk_window_unmaximize(window_); }
void MainWindow::close() {
    if (options_.on_close) options_.on_close();
}
void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
bool MainWindow::is_maximized() const { return gtk_window_is_maximized(window_); }

void MainWindow::start_dragging() {
    // A move needs the real press (its button, position and time); without one held, nothing moves.
    if (!held_press_) return;
    const auto& press = held_press_->button;
    gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
}

int MainWindow::on_button_press(GtkWidget* widget, GdkEvent* event, MainWindow* self) {
    const auto& press = event->button;
    if (press.button != GDK_BUTTON_PRIMARY || press.type != GDK_BUTTON_PRESS) return FALSE;
    if (!self->is_maximized()) {
        if (const auto edge = edge_at(widget, press.x, press.y)) {
            gtk_window_begin_resize_drag(self->window_, *edge, static_cast<gint>(press.button),
                                         static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
            return TRUE;
        }
    }
    if (self->held_press_) gdk_event_free(self->held_press_);
    self->held_press_ = gdk_event_copy(event);
    return FALSE;
}

int MainWindow::on_button_release(GtkWidget*, GdkEvent* event, MainWindow* self) {
    if (event->button.button == GDK_BUTTON_PRIMARY && self->held_press_) {
        gdk_event_free(self->held_press_);
        self->held_press_ = nullptr;
    }
    return FALSE;
}

int MainWindow::on_motion(GtkWidget* widget, GdkEvent* event, MainWindow* self) {
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface) return FALSE;
    const auto edge = self->is_maximized() ? std::nullopt : edge_at(widget, event->motion.x, event->motion.y);
    if (edge) {
        GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
        gdk_window_set_cursor(surface, cursor);
        if (cursor) g_object_unref(cursor);
        self->resize_cursor_shown_ = true;
        return TRUE;
    }
    if (self->resize_cursor_shown_) {
        // Back over the page: its own cursor returns with the page's next cursor update.
        gdk_window_set_cursor(surface, nullptr);
        self->resize_cursor_shown_ = false;
    }
    return FALSE;
}

}  // namespace pellora::shell
