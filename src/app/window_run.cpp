// Start-up of the window process, as the desktop user: the window, the tray and the deep links on
// the GTK main thread, every command sent to the root core over the channel, until the user quits.
#include "desktop/launch.hpp"

#include "app/deep_links.hpp"
#include "desktop/scheme_registration.hpp"
#include "logging/log.hpp"
#include "runtime/child_process.hpp"
#include "shell/autostart.hpp"
#include "shell/bundle.hpp"
#include "shell/desktop_services.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/ui_scheme.hpp"
#include "shell/window_events.hpp"
#include "tray/tray.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace pellora {
namespace {

const logging::Logger log{"lib"};

// The core's orderly shutdown is bounded at 5 s; this leaves room for the rest of its teardown.
constexpr std::chrono::seconds core_shutdown_wait{15};

[[noreturn]] void fatal(const std::string& message, const std::string& cause = {}) {
    std::fprintf(stderr, "%s%s%s\n", message.c_str(), cause.empty() ? "" : ": ", cause.c_str());
    std::exit(1);
}

// This process already is the desktop user: links the page offers open in the browser directly.
void open_externally(const std::string& url) {
    runtime::ProgramSpec spec;
    spec.program = "xdg-open";
    spec.arguments = {url};
    spec.detach = true;
    if (!runtime::run_program_blocking(std::move(spec))) log.warn("Failed to open a link in the browser");
}

// Ends the main loop once, from the tray's "Quit", the page's close control, a signal or the core's end.
class QuitRequest {
public:
    void operator()(int status = 0) {
        if (requested_) return;
        requested_ = true;
        status_ = status;
        log.info("Shutting down");
        gtk_main_quit();
    }
    int status() const { return status_; }

private:
    bool requested_ = false;
    int status_ = 0;
};

gboolean on_signal(gpointer request) {
    (*static_cast<QuitRequest*>(request))();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run(LaunchContext context) {
    QuitRequest quit;
    auto events = shell::WindowEvents::create();
    context.channel->start({events, [&quit] {
                                shell::post_to_main([&quit] {
                                    log.error("The core has ended; closing the window");
                                    quit(1);
                                });
                            }});

    (void)desktop::register_scheme_handler();
    if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to start the window shell", "cannot open the display");

    const shell::Bundle bundle(shell::embedded_bundle());
    GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    shell::DesktopServices desktop(session_bus,
                                   shell::autostart_entry_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
                                   shell::running_executable());
    if (session_bus) g_object_unref(session_bus);
    auto window = std::make_unique<shell::MainWindow>(shell::MainWindowOptions{
        bundle, shell::content_security_policy(shell::default_probe_services()), *context.channel, events,
        open_externally, [&quit] { quit(); }, &desktop});

    auto tray = tray::setup_tray({[&window] { window->show_and_focus(); }, [&quit] { quit(); }, events});
    if (!tray) fatal("Failed to build the tray icon", tray.error().message());

    // Deliveries arrive on the hand-over thread; the handler runs on the main thread.
    if (context.handover) {
        context.handover->start([events, &window](std::vector<std::string> urls) {
            shell::post_to_main([events, &window, urls = std::move(urls)] {
                // A plain second launch: the way back to a window hidden in the tray, tray host or not.
                if (urls.empty() && window) window->show_and_focus();
                app::handle_deep_links(urls, *events);
            });
        });
    }
    if (!context.deep_links.empty()) {
        shell::post_to_main([events, urls = context.deep_links] { app::handle_deep_links(urls, *events); });
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, on_signal, &quit);

    window->open();
    gtk_main();

    gtk_widget_hide(GTK_WIDGET(window->window()));
    // Closing our end is the core's signal to take the tunnel down and end; we wait for that.
    context.channel->close_channel();
    const auto core_status = context.core.wait(core_shutdown_wait);
    if (!core_status) log.warn("The core did not end in time");
    else if (*core_status != 0) log.error("The core ended with a failure", {{"status", *core_status}});
    context.handover.reset();
    tray->reset();
    window.reset();
    context.channel.reset();
    // A core that crashed or did not finish its shutdown must not pass for a clean quit.
    return core_status == 0 ? quit.status() : 1;
}

}  // namespace pellora
