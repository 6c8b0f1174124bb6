#include "commands/connection_commands.hpp"

#include "commands/connection_watch.hpp"
#include "commands/session_events.hpp"

#include "logging/log.hpp"
#include "preferences/preference_store.hpp"
#include "supabase/client_config.hpp"
#include "supabase/heartbeat_task.hpp"
#include "supabase/wg_keypair.hpp"

#include <boost/asio/this_coro.hpp>

namespace pellora::commands {
namespace {

const logging::Logger log{"commands"};

// The error is announced, never stored: the stored state goes back to disconnected so that the
// status command does not report "connecting" for a connection that will never come.
// An overlapping connect that won keeps its "connected".
runtime::Task<void> forget_connecting(const ConnectionContext& context) {
    bool tunnel_up = false;
    {
        auto tunnel = co_await context.tunnel->read();
        tunnel_up = tunnel->is_connected();
    }
    auto state = co_await context.auth.app_state->write();
    if (state->connection_state != ConnectionState::connecting()) co_return;
    state->connection_state =
        tunnel_up && state->connection_info ? ConnectionState::connected() : ConnectionState::disconnected();
}

runtime::Task<AppError> fail_connect(const ConnectionContext& context, AppError error) {
    emit_connection_state(*context.auth.events, ConnectionState::error(error.message()));
    co_await forget_connecting(context);
    co_return error;
}

// A session the backend opened for a connection that then failed would otherwise stay "active".
runtime::Task<void> end_unused_session(const ConnectionContext& context, const std::string& access_token,
                                       std::optional<Uuid> session_id) {
    if (!session_id) co_return;
    (void)co_await context.auth.supabase->terminate_session(access_token, *session_id);
}

std::optional<Uuid> answer_session_id(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("session_id");
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return json::parse_uuid(found->get_ref<const std::string&>());
}

std::optional<std::string> preferred_bonding_mode() {
    auto mode = load_preferences_from_disk().bonding_mode;
    if (mode == "None") return std::nullopt;
    return mode;
}

// The configuration request, refreshing the tokens once on 401. `token` ends as the token used last.
runtime::Task<Result<nlohmann::json>> request_client_config(const ConnectionContext& context, std::string& token,
                                                            const std::string& public_key, std::optional<Uuid> entry,
                                                            std::optional<Uuid> exit,
                                                            const std::optional<std::string>& bonding_mode) {
    auto answer = co_await context.auth.supabase->generate_client_config(token, public_key, entry, exit, bonding_mode);
    if (answer || answer.error().kind() != AppError::Kind::Unauthorized) co_return answer;
    auto refreshed = co_await try_refresh_token(context.auth);
    if (!refreshed) {
        // Only a refusal signs the user out; an unanswered refresh (offline, a stalled link) keeps the session.
        if (!backend_refused(refreshed.error())) co_return refreshed.error();
        emit_force_logout(*context.auth.events);
        co_return AppError::unauthorized();
    }
    token = std::move(*refreshed);
    co_return co_await context.auth.supabase->generate_client_config(token, public_key, entry, exit, bonding_mode);
}

}  // namespace

runtime::Task<Result<ConnectionInfo>> connect(ConnectionContext context, std::optional<Uuid> entry_server_id,
                                              std::optional<Uuid> exit_server_id) {
    {
        auto tunnel = co_await context.tunnel->read();
        if (tunnel->is_connected()) co_return AppError::already_connected();
    }
    emit_connection_state(*context.auth.events, ConnectionState::connecting());
    {
        auto state = co_await context.auth.app_state->write();
        state->connection_state = ConnectionState::connecting();
    }

    auto token = co_await get_access_token(context.auth);
    if (!token) co_return co_await fail_connect(context, token.error());
    auto keypair = supabase::get_or_create_wg_keypair(*context.auth.secrets);
    if (!keypair) co_return co_await fail_connect(context, keypair.error());
    const auto bonding_mode = preferred_bonding_mode();

    auto answer = co_await request_client_config(context, *token, keypair->public_key, entry_server_id,
                                                 exit_server_id, bonding_mode);
    if (!answer) co_return co_await fail_connect(context, answer.error());
    auto config = supabase::read_client_config(*answer);
    if (!config) {
        co_await end_unused_session(context, *token, answer_session_id(*answer));
        co_return co_await fail_connect(context, config.error());
    }

    auto tunnel_config = supabase::tunnel_config_for(*config, std::move(keypair->private_key), bonding_mode);
    std::optional<AppError> tunnel_failure;
    std::shared_ptr<tunnel::LoopStatusCell> loop;
    {
        auto tunnel = co_await context.tunnel->write();
        auto started = co_await tunnel->connect(std::move(tunnel_config));
        loop = tunnel->loop_status();
        if (!started) {
            tunnel_failure = started.error();
            // Announced while the tunnel is still held, as a later connect's events must come after it.
            emit_connection_state(*context.auth.events, ConnectionState::error(tunnel_failure->message()));
        }
    }
    if (tunnel_failure) {
        // config->session_id is made up when the answer had none; only the backend's own is ended.
        co_await end_unused_session(context, *token, answer_session_id(*answer));
        co_await forget_connecting(context);
        co_return *tunnel_failure;
    }

    auto info = supabase::connection_info_for(*config, bonding_mode.has_value());
    // The tunnel bonds whenever it was given a mode, token or not.
    info.bonding_enabled = bonding_mode.has_value();
    {
        auto state = co_await context.auth.app_state->write();
        state->connection_state = ConnectionState::connected();
        state->connection_info = info;
    }
    emit_connection_state(*context.auth.events, ConnectionState::connected());
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime::spawn_detached(executor,
                            supabase::run_session_heartbeat(context.auth.supabase, context.auth.app_state,
                                                            info.session_id, context.heartbeat_interval),
                            "session heartbeat");
    runtime::spawn_detached(executor, watch_tunnel_loop(context, info.session_id, loop), "tunnel loop watch");
    co_return info;
}

runtime::Task<Result<void>> disconnect(ConnectionContext context) {
    emit_connection_state(*context.auth.events, ConnectionState::disconnecting());
    std::optional<Uuid> session_id;
    {
        auto state = co_await context.auth.app_state->read();
        if (state->connection_info) session_id = state->connection_info->session_id;
    }
    if (session_id) {
        auto pair = context.auth.secrets->load_auth_tokens();
        if (pair && *pair) {
            auto ended = co_await context.auth.supabase->terminate_session((*pair)->first, *session_id);
            if (!ended) {
                log.warn("Failed to terminate session in DB (will be cleaned up later)",
                         {{"error", ended.error().message()}});
            }
        }
    }
    std::optional<AppError> failure;
    {
        auto tunnel = co_await context.tunnel->write();
        auto stopped = co_await tunnel->disconnect();
        if (!stopped) failure = stopped.error();
    }
    if (failure) {
        // The window would otherwise stay on "disconnecting" for a tunnel that was never up.
        ConnectionState current;
        {
            auto state = co_await context.auth.app_state->read();
            current = state->connection_state;
        }
        emit_connection_state(*context.auth.events, current);
        co_return *failure;
    }
    {
        auto state = co_await context.auth.app_state->write();
        state->connection_state = ConnectionState::disconnected();
        state->connection_info.reset();
    }
    emit_connection_state(*context.auth.events, ConnectionState::disconnected());
    co_return Result<void>{};
}

runtime::Task<Result<void>> logout(ConnectionContext context) {
    std::optional<Uuid> session_id;
    {
        auto state = co_await context.auth.app_state->read();
        if (state->connection_info) session_id = state->connection_info->session_id;
    }
    // Without the lock: the request may take the client's whole time-out, and the FIFO lock would
    // stall every status and sign-in call behind it.
    if (session_id) {
        auto pair = context.auth.secrets->load_auth_tokens();
        if (pair && *pair) (void)co_await context.auth.supabase->terminate_session((*pair)->first, *session_id);
    }
    bool tunnel_came_down = false;
    {
        auto tunnel = co_await context.tunnel->write();
        if (tunnel->is_connected()) {
            auto stopped = co_await tunnel->disconnect();
            if (!stopped) co_return stopped.error();
            tunnel_came_down = true;
        }
    }
    if (context.stop_adblock) co_await context.stop_adblock();

    auto deleted = context.auth.secrets->remove(supabase::access_token_account);
    if (deleted) deleted = context.auth.secrets->remove(supabase::refresh_token_account);
    // Signed out in memory even when the keyring refused: the session must not outlive logout.
    {
        auto state = co_await context.auth.app_state->write();
        state->user.reset();
        state->access_token.reset();
        state->refresh_token.reset();
        state->connection_state = ConnectionState::disconnected();
        state->connection_info.reset();
    }
    if (tunnel_came_down) emit_connection_state(*context.auth.events, ConnectionState::disconnected());
    co_return deleted;
}

runtime::Task<ConnectionStatus> get_connection_status(ConnectionContext context) {
    auto state = co_await context.auth.app_state->read();
    ConnectionStatus status{state->connection_state, state->connection_info, std::nullopt};
    if (state->connection_state == ConnectionState::connected()) {
        auto tunnel = co_await context.tunnel->read();
        status.stats = tunnel->get_stats();
    }
    co_return status;
}

namespace {

runtime::Task<Result<ConnectionStatus>> status_answer(ConnectionContext context) {
    co_return co_await get_connection_status(std::move(context));
}

}  // namespace

void register_connection_commands(CommandRegistry& registry, ConnectionContext context) {
    registry.add(
        "connect",
        [context](CommandContext, std::optional<Uuid> entry, std::optional<Uuid> exit) {
            return connect(context, entry, exit);
        },
        OptionalArg<Uuid>{"entryServerId"}, OptionalArg<Uuid>{"exitServerId"});
    registry.add("disconnect", [context](CommandContext) { return disconnect(context); });
    registry.add("logout", [context](CommandContext) { return logout(context); });
    registry.add("get_connection_status", [context](CommandContext) { return status_answer(context); });
}

}  // namespace pellora::commands
