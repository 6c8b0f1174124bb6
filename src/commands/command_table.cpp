#include "commands/command_table.hpp"

#include "adblock/adblock_service.hpp"
#include "commands/adblock_commands.hpp"
#include "commands/connection_commands.hpp"
#include "commands/bonding_commands.hpp"
#include "commands/local_interfaces.hpp"
#include "commands/preference_commands.hpp"
#include "commands/update_commands.hpp"
#include "logging/log.hpp"

#include <future>

namespace pellora::commands {
namespace {

const logging::Logger log{"commands"};

// get_auth_state never fails; the table's bodies all answer a Result.
runtime::Task<Result<std::optional<UserProfile>>> restored_user(AuthContext auth) {
    co_return co_await get_auth_state(std::move(auth));
}

void register_sign_in_commands(CommandRegistry& registry, const AuthContext& auth) {
    registry.add(
        "login", [auth](CommandContext, std::string email, std::string password) {
            return login(auth, std::move(email), std::move(password));
        },
        Arg<std::string>{"email"}, Arg<std::string>{"password"});
    registry.add(
        "signup", [auth](CommandContext, std::string email, std::string password) {
            return signup(auth, std::move(email), std::move(password));
        },
        Arg<std::string>{"email"}, Arg<std::string>{"password"});
    registry.add("get_auth_state", [auth](CommandContext) { return restored_user(auth); });
    registry.add("refresh_auth_token", [auth](CommandContext) { return refresh_auth_token(auth); });
    if (!auth.pkce_state) return;
    registry.add(
        "start_oauth_flow",
        [auth](CommandContext, std::string provider) { return start_oauth_flow(auth, std::move(provider)); },
        Arg<std::string>{"provider"});
    registry.add(
        "finish_oauth_flow",
        [auth](CommandContext, std::string code) { return finish_oauth_flow(auth, std::move(code)); },
        Arg<std::string>{"authCode"});
}

runtime::Task<void> disconnect_for_exit(SharedObjects shared, std::shared_ptr<std::promise<void>> done) {
    // The desktop must not be left pointing at a proxy that ends with us.
    if (shared.adblock) co_await stop_adblock(shared.adblock);
    if (!shared.tunnel) {
        done->set_value();
        co_return;
    }
    bool was_connected = false;
    {
        auto tunnel = co_await shared.tunnel->write();
        if (tunnel->is_connected()) {
            was_connected = true;
            (void)co_await tunnel->disconnect();
        }
    }
    if (was_connected && shared.app_state) {
        auto state = co_await shared.app_state->write();
        state->connection_state = ConnectionState::disconnected();
        state->connection_info.reset();
    }
    done->set_value();
}

}  // namespace

void register_commands(CommandRegistry& registry, CommandServices services) {
    const SharedObjects& shared = registry.shared();
    register_preference_commands(registry);
    register_adblock_commands(registry);
    if (shared.adblock && !services.stop_adblock) {
        services.stop_adblock = [adblock = shared.adblock] { return stop_adblock(adblock); };
    }
    register_interface_commands(registry);
    register_server_commands(registry, services.geolocation);
    if (services.updater) register_update_commands(registry, services.updater);
    if (!shared.supabase || !shared.app_state) return;

    AuthContext auth;
    auth.supabase = shared.supabase;
    auth.app_state = shared.app_state;
    auth.pkce_state = shared.pkce_state;
    auth.events = registry.events();
    auth.secrets = services.secrets;
    auth.refresher = services.refresher;
    auth.open_browser = services.open_browser;
    register_sign_in_commands(registry, auth);
    register_fetch_servers(registry, auth);
    if (!shared.tunnel) return;
    register_bonding_commands(registry);
    register_connection_commands(registry, ConnectionContext{auth, shared.tunnel, services.stop_adblock,
                                                             services.heartbeat_interval});
}

bool shut_down_connection(runtime::Runtime& runtime, const SharedObjects& shared, std::chrono::milliseconds limit) {
    if (!shared.tunnel && !shared.adblock) return true;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runtime.spawn_detached(disconnect_for_exit(shared, done), "orderly shutdown");
    if (finished.wait_for(limit) == std::future_status::ready) return true;
    log.warn("Tunnel still up at exit: shutdown timed out", {{"limit_ms", limit.count()}});
    return false;
}

}  // namespace pellora::commands
