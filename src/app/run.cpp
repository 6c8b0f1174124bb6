// Start-up of the root instance: logging, the five shared objects, the command table, then the
// window, the tray and the deep links on the GTK main thread until the user quits.
#include "desktop/desktop_user_runner.hpp"
#include "desktop/launch.hpp"

#include "commands/auth_commands.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_table.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "app/adblock_startup.hpp"
#include "app/deep_links.hpp"
#include "app/settings.hpp"
#include "shell/bundle.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/ui_scheme.hpp"
#include "shell/window_events.hpp"
#include "state/app_state.hpp"
#include "supabase/supabase_client.hpp"
#include "tray/tray.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace pellora {
namespace {

const logging::Logger log{"lib"};

[[noreturn]] void fatal(const std::string& message, const std::string& cause = {}) {
    std::fprintf(stderr, "%s%s%s\n", message.c_str(), cause.empty() ? "" : ": ", cause.c_str());
    std::exit(1);
}

commands::SharedObjects create_shared_objects(const supabase::BackendSettings& backend) {
    commands::SharedObjects shared;
    shared.supabase = std::make_shared<supabase::SupabaseClient>(backend);
    shared.app_state = new_shared_state();
    shared.tunnel = std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>();
    shared.pkce_state = std::make_shared<runtime::AsyncMutex<commands::PkceState>>();
    return shared;
}

// Links and mail addresses the page offers open in the desktop user's browser, never as root.
shell::ExternalOpener external_opener(const std::optional<desktop::DesktopSession>& desktop) {
    if (!desktop) {
        return [](const std::string&) { log.warn("No desktop user to open a link for"); };
    }
    return [user = desktop->user()](const std::string& url) {
        if (!desktop::start_as_desktop_user(user, "xdg-open", {url}))
            log.warn("Failed to open a link in the browser");
    };
}

commands::BrowserOpener browser_opener(const std::optional<desktop::DesktopSession>& desktop) {
    if (desktop) return commands::desktop_browser_opener(desktop->user());
    return [](const std::string&) -> Result<void> { return AppError::other("No desktop user to open the browser for"); };
}

// Ends the main loop once, from the tray's "Quit", the page's close control or a signal.
class QuitRequest {
public:
    void operator()() {
        if (requested_) return;
        requested_ = true;
        log.info("Shutting down");
        gtk_main_quit();
    }

private:
    bool requested_ = false;
};

}  // namespace

int run(LaunchContext context) {
    if (!logging::install(logging::Filter::from_environment())) fatal("Unable to install global subscriber");

    auto backend = app::backend_settings(app::process_environment);
    if (!backend) fatal("Invalid settings", backend.error().message());
    // The guardian is forked before our first thread (the HTTP client's) starts.
    const auto adblock_system = adblock::prepare_adblock_system(
        context.desktop ? std::optional(context.desktop->user()) : std::nullopt);
    auto shared = create_shared_objects(*backend);

    auto workers = std::make_unique<runtime::Runtime>();
    shared.adblock = app::create_adblock_service(workers->executor(), adblock_system);
    auto events = shell::WindowEvents::create();
    commands::CommandRegistry registry(workers->executor(), shared, events);
    commands::CommandServices services;
    services.open_browser = browser_opener(context.desktop);
    services.geolocation = app::geolocation_settings(app::process_environment);
    commands::register_commands(registry, std::move(services));

    if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to start the window shell", "cannot open the display");

    QuitRequest quit;
    const shell::Bundle bundle(shell::embedded_bundle());
    const auto opener = external_opener(context.desktop);
    auto window = std::make_unique<shell::MainWindow>(shell::MainWindowOptions{
        bundle, shell::content_security_policy(shell::default_probe_services()), registry, events, opener,
        [&quit] { quit(); }});

    auto tray = tray::setup_tray({[&window] { window->show_and_focus(); }, [&quit] { quit(); }, events});
    if (!tray) fatal("Failed to build the tray icon", tray.error().message());

    // Deliveries arrive on the hand-over thread; the handler runs on the main thread.
    context.handover.start([events](std::vector<std::string> urls) {
        shell::post_to_main([events, urls = std::move(urls)] { app::handle_deep_links(urls, *events); });
    });
    if (!context.deep_links.empty()) {
        shell::post_to_main([events, urls = context.deep_links] { app::handle_deep_links(urls, *events); });
    }
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(signal, [](gpointer request) -> gboolean {
            (*static_cast<QuitRequest*>(request))();
            return G_SOURCE_CONTINUE;
        }, &quit);
    }

    window->open();
    gtk_main();

    gtk_widget_hide(GTK_WIDGET(window->window()));
    commands::shut_down_connection(*workers, shared);
    tray->reset();
    window.reset();
    // Workers first: a task still running may use the registry or the shared objects.
    workers.reset();
    return 0;
}

}  // namespace pellora
