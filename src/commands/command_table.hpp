#pragma once

#include "commands/auth_commands.hpp"
#include "commands/command_registry.hpp"
#include "commands/server_commands.hpp"
#include "supabase/secret_store.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace pellora::commands {

// What the commands use besides the five shared objects. One instance per process: the refresher
// is what makes concurrent refreshes share one request.
struct CommandServices {
    std::shared_ptr<supabase::SecretStore> secrets = std::make_shared<supabase::KeychainSecretStore>();
    std::shared_ptr<TokenRefresher> refresher = std::make_shared<TokenRefresher>();
    BrowserOpener open_browser;
    GeolocationSettings geolocation;
    // Stops a running ad blocker on logout; empty while the process has none.
    std::function<runtime::Task<void>()> stop_adblock;
    std::chrono::seconds heartbeat_interval{60};
    // Null: the update commands stay unknown names.
    std::shared_ptr<updater::Updater> updater;
};

// Registers every command whose shared objects the registry holds; the rest stay unknown names.
void register_commands(CommandRegistry& registry, CommandServices services);

// Stops the ad blocker (desktop proxy and QUIC rule undone) and takes a running tunnel down (routes
// and DNS restored) on the way out of the process. Blocks the calling thread, which must not be a
// runtime worker, for at most `limit`; false when it gave up.
bool shut_down_connection(runtime::Runtime& runtime, const SharedObjects& shared,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pellora::commands
