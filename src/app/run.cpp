// Start-up of the root core: logging, the shared objects, the command table, then the channel to
// the window process until it closes.
#include "app/core.hpp"
#include "desktop/desktop_user_runner.hpp"

#include "app/adblock_startup.hpp"
#include "app/instance_lock.hpp"
#include "app/settings.hpp"
#include "channel/core_channel.hpp"
#include "commands/auth_commands.hpp"
#include "commands/command_registry.hpp"
#include "commands/command_table.hpp"
#include "commands/connection_watch.hpp"
#include "logging/log.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "supabase/supabase_client.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace pellora {
namespace {

const logging::Logger log{"lib"};

constexpr std::chrono::seconds disconnect_limit{5};
constexpr std::chrono::seconds channel_flush_limit{1};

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

commands::BrowserOpener browser_opener(const std::optional<desktop::DesktopSession>& desktop) {
    if (desktop) return commands::desktop_browser_opener(desktop->user());
    return [](const std::string&) -> Result<void> { return AppError::other("No desktop user to open the browser for"); };
}

// The first reason to stop wins: the window's end closing or a signal.
class StopRequest {
public:
    void operator()(const char* reason) {
        std::lock_guard lock(mutex_);
        if (reason_ != nullptr) return;
        reason_ = reason;
        stopped_.notify_all();
    }
    const char* wait() {
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [&] { return reason_ != nullptr; });
        return reason_;
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    const char* reason_ = nullptr;
};

// A disconnect as the page would ask for it ends the backend session too; the tunnel then comes down
// even when the disconnect could not finish in time.
void shut_down(const commands::CommandRegistry& registry, runtime::Runtime& workers,
               const commands::SharedObjects& shared) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    registry.dispatch("disconnect", nlohmann::json::object(), [done](commands::CommandAnswer) { done->set_value(); });
    if (finished.wait_for(disconnect_limit) != std::future_status::ready) log.warn("Disconnect at exit timed out");
    commands::shut_down_connection(workers, shared);
}

}  // namespace

int run_core(CoreLaunch launch) {
    if (!logging::install(logging::Filter::from_environment())) fatal("Unable to install global subscriber");
    // Before anything cleans up or replays: that is for the one core running.
    const auto instance = app::InstanceLock::acquire();
    if (!instance) fatal("Cannot start the Pellora core", instance.error().message());
    runtime::raise_descriptor_limit();

    auto settings = app::load_core_settings();
    if (!settings) fatal("Invalid settings", settings.error().message());
    auto backend = app::backend_settings(*settings);
    if (!backend) fatal("Invalid settings", backend.error().message());
    auto updates = app::update_settings(*settings);
    if (!updates) fatal("Invalid settings", updates.error().message());
    // The guardian is forked before our first thread (the HTTP client's) starts.
    const auto adblock_system =
        adblock::prepare_adblock_system(launch.desktop ? std::optional(launch.desktop->user()) : std::nullopt);
    auto shared = create_shared_objects(*backend);

    auto workers = std::make_unique<runtime::Runtime>();
    shared.adblock = app::create_adblock_service(workers->executor(), adblock_system);
    const auto channel = channel::CoreChannel::adopt(launch.channel);
    commands::CommandRegistry registry(workers->executor(), shared, channel);
    commands::CommandServices services;
    commands::undo_earlier_run(*workers, shared, services.secrets);
    services.open_browser = browser_opener(launch.desktop);
    services.geolocation = app::geolocation_settings(*settings);
    auto updates_service = std::make_shared<updater::Updater>(std::move(*updates));
    services.updater = updates_service;
    commands::register_commands(registry, std::move(services));

    StopRequest stop;
    {
        // SIGHUP too: a closing terminal or an ending session must not skip the orderly shutdown.
        boost::asio::signal_set signals(workers->executor(), SIGINT, SIGTERM, SIGHUP);
        signals.async_wait([&stop](const boost::system::error_code& error, int) {
            if (!error) stop("signal");
        });
        std::thread reader([&] {
            channel->serve(registry);
            stop("channel closed");
        });
        channel->send_ready();
        log.info("Core serving the window process");

        const char* reason = stop.wait();
        log.info("Shutting down", {{"reason", reason}});
        shut_down(registry, *workers, shared);
        // A window that stopped reading gets no more than this of the last answers and events.
        channel->close(channel_flush_limit);
        reader.join();
        signals.cancel();
    }
    // While the workers still run: a download in flight completes its command instead of posting to nothing.
    updates_service->stop();
    // A request still in flight (a hung session report) completes on the workers, not after them.
    shared.supabase->stop();
    // Workers first: a task still running may use the registry or the shared objects.
    workers.reset();
    return 0;
}

}  // namespace pellora
