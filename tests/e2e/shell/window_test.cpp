#include "window_fixture.hpp"

#include <nlohmann/json.hpp>

namespace pellora::shell::testing_support {
namespace {

TEST_F(WindowTest, OpensUndecoratedCentredAtItsMinimumHeight) {
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }));
    int width = 0, height = 0;
    ASSERT_TRUE(spin_until([&] {
        gtk_window_get_size(window_->window(), &width, &height);
        return height == 640;
    }));
    EXPECT_EQ(width, 900);
    EXPECT_FALSE(gtk_window_get_decorated(window_->window()));
    EXPECT_TRUE(gtk_window_get_resizable(window_->window()));
    EXPECT_STREQ(gtk_window_get_title(window_->window()), "Pellora");

    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window_->window())), &x, &y);
    EXPECT_EQ(x, screen.x + (screen.width - 900) / 2);
    EXPECT_EQ(y, screen.y + (screen.height - 640) / 2);

    // The window manager's close request is ignored; the page's close control reaches the core.
    GdkEvent* request = gdk_event_new(GDK_DELETE);
    request->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_->window()))));
    gtk_main_do_event(request);
    gdk_event_free(request);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
    EXPECT_EQ(closed_, 0);
    js("__PELLORA_IPC__.window.close(); return '';");
    ASSERT_TRUE(spin_until([&] { return closed_ == 1; }));
}

TEST_F(WindowTest, WindowOperationsAnswer) {
    EXPECT_EQ(js("return String(await __PELLORA_IPC__.window.isMaximized());"), "false");
    // Without a held press there is nothing to move from; the call still settles.
    EXPECT_EQ(js("__PELLORA_IPC__.window.startDragging(); return String(await __PELLORA_IPC__.window.isMaximized());"),
              "false");
}

TEST_F(WindowTest, HideLeavesTheWindowToTheTrayAndShowBringsItBack) {
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_->window())); }));
    js("__PELLORA_IPC__.window.hide(); return '';");
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window_->window())); }));
    EXPECT_EQ(closed_, 0);
    window_->show_and_focus();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->window())));
    // The page lives on while hidden.
    EXPECT_EQ(js("return String(!!window.__PELLORA_IPC__);"), "true");
}

TEST_F(WindowTest, DesktopRequestsReachTheDesktopBounded) {
    EXPECT_EQ(js("return JSON.stringify(await __PELLORA_IPC__.desktop.features());"),
              R"({"notifications":true,"launchOnStartup":false})");
    EXPECT_EQ(js("await __PELLORA_IPC__.desktop.setLaunchOnStartup(true); return 'ok';"), "ok");
    desktop_.launch_error = "Cannot write the autostart entry: Permission denied";
    EXPECT_EQ(js("try { await __PELLORA_IPC__.desktop.setLaunchOnStartup(false); return 'ok'; } catch (e) { return e; }"),
              desktop_.launch_error);
    EXPECT_EQ(desktop_.launch_requests, (std::vector<bool>{true, false}));

    js("__PELLORA_IPC__.desktop.notify('Connected', 'Pellora is connected to Frankfurt, DE'); return '';");
    js("__PELLORA_IPC__.desktop.notify('x'.repeat(201), 'too long a summary'); return '';");
    js("__PELLORA_IPC__.desktop.notify('Body too long', 'y'.repeat(1001)); return '';");
    js("__PELLORA_IPC__.desktop.notify('Disconnected', 'Pellora is disconnected'); return '';");
    // What no page of ours sends is refused, and nothing reaches the desktop.
    const std::pair<const char*, const char*> raw[] = {
        {R"({"kind":"desktop","op":5})", "Unknown desktop operation"},
        {R"({"kind":"desktop","op":"launchOnStartup","enabled":"yes"})", "Unknown desktop operation"},
        {R"({"kind":"desktop","op":"notify","summary":["a"],"body":"b"})", "Unknown desktop operation"},
        {R"({"kind":"desktop"})", "Unknown desktop operation"},
    };
    for (const auto& [message, error] : raw) {
        const std::string answer =
            js(std::string("return await window.webkit.messageHandlers.pellora.postMessage(") +
               nlohmann::json(message).dump() + ");");
        EXPECT_EQ(nlohmann::json::parse(answer), (nlohmann::json{{"ok", false}, {"error", error}})) << message;
    }
    EXPECT_EQ(desktop_.launch_requests.size(), 2u);
    ASSERT_TRUE(spin_until([&] { return desktop_.notices.size() >= 2; }));
    EXPECT_EQ(js("return 'settled';"), "settled");
    ASSERT_EQ(desktop_.notices.size(), 2u);
    EXPECT_EQ(desktop_.notices[0], (std::pair<std::string, std::string>{"Connected", "Pellora is connected to Frankfurt, DE"}));
    EXPECT_EQ(desktop_.notices[1].first, "Disconnected");
}

TEST_F(WindowTest, DownloadsAreCancelled) {
    struct Seen {
        int started = 0;
        int failed = 0;
    } seen;
    g_signal_connect(webkit_web_view_get_context(view()), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, Seen* out) {
                         ++out->started;
                         g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, Seen* again) {
                                              ++again->failed;
                                          }),
                                          out);
                     }),
                     &seen);
    js("const a = document.createElement('a'); a.href = '/assets/app.js'; a.download = 'app.js';"
       "document.body.append(a); a.click(); return '';");
    ASSERT_TRUE(spin_until([&] { return seen.failed == 1; }));
    EXPECT_EQ(seen.started, 1);
}

TEST(ResizeEdgeTest, BordersAndCornersOfAnUndecoratedWindow) {
    struct Case {
        double x, y;
        std::optional<GdkWindowEdge> edge;
    };
    const Case cases[] = {
        {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},   {13, 2, GDK_WINDOW_EDGE_NORTH_WEST}, {14, 2, GDK_WINDOW_EDGE_NORTH},
        {450, 5, GDK_WINDOW_EDGE_NORTH},      {450, 6, std::nullopt},             {899, 0, GDK_WINDOW_EDGE_NORTH_EAST},
        {895, 320, GDK_WINDOW_EDGE_EAST},     {893, 320, std::nullopt},           {2, 320, GDK_WINDOW_EDGE_WEST},
        {450, 639, GDK_WINDOW_EDGE_SOUTH},    {3, 630, GDK_WINDOW_EDGE_SOUTH_WEST}, {899, 639, GDK_WINDOW_EDGE_SOUTH_EAST},
        {450, 320, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resize_edge_at(900, 640, c.x, c.y), c.edge) << c.x << "," << c.y;
}

struct Served {
    std::string path;
    std::string content_type;
    std::string body_start;
    bool has_policy;
};

// The real policy keeps the page from fetching anything but the probe services, its own files included.
class OwnFetchesWindowTest : public WindowTest {
public:
    std::string index_policy() const override { return "default-src 'self'; connect-src 'self'"; }
};

TEST_F(OwnFetchesWindowTest, SchemeServesTheBundleWithIndexForEveryOtherPath) {
    const Served cases[] = {
        {"/", "text/html; charset=utf-8", "<!doctype html>", true},
        {"/servers", "text/html; charset=utf-8", "<!doctype html>", true},
        {"/x/y", "text/html; charset=utf-8", "<!doctype html>", true},
        {"/index.html", "text/html; charset=utf-8", "<!doctype html>", true},
        {"/assets/app.js", "text/javascript; charset=utf-8", "window.__fixtureLoaded", false},
        {"/assets/app.css", "text/css; charset=utf-8", "body {", false},
        {"/world-110m.json", "application/json", "{\"type\":\"Topology\"", false},
    };
    for (const auto& c : cases) {
        const auto text =
            js("const r = await fetch('" + c.path + "'); const body = await r.text();"
               "return JSON.stringify({status: r.status, type: r.headers.get('content-type'),"
               " policy: r.headers.get('content-security-policy'), body});");
        const auto answer = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << c.path << ": " << text;
        EXPECT_EQ(answer["status"], 200) << c.path;
        EXPECT_EQ(answer["type"], c.content_type) << c.path;
        EXPECT_TRUE(answer["body"].get<std::string>().starts_with(c.body_start)) << c.path << ": " << answer["body"];
        EXPECT_EQ(answer["policy"].is_string(), c.has_policy) << c.path;
        if (c.has_policy) {
            EXPECT_EQ(answer["policy"], index_policy());
        }
    }
}

TEST_F(WindowTest, ReloadOnARouteKeepsTheRoute) {
    webkit_web_view_load_uri(view(), "pellora-ui://app/servers");
    ASSERT_TRUE(spin_until([&] { return js("return location.pathname + String(!!window.__fixtureLoaded);") == "/serverstrue"; }));
    EXPECT_EQ(js("return document.title;"), "fixture");
}

TEST_F(WindowTest, PolicyBlocksInlineScriptAndOtherHosts) {
    EXPECT_EQ(js("try { await fetch('http://127.0.0.1:9/'); return 'fetched'; } catch (e) { return 'blocked'; }"),
              "blocked");
    js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s);"
       "return '';");
    EXPECT_EQ(js("return typeof window.__inline;"), "undefined");
}

}  // namespace
}  // namespace pellora::shell::testing_support
