#include "commands/connection_watch.hpp"

#include "commands/events.hpp"
#include "json/uuid.hpp"
#include "logging/log.hpp"
#include "supabase/supabase_client.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace pellora::commands {
namespace {

const logging::Logger log{"commands"};

runtime::Task<tunnel::LoopStatus> ended(std::shared_ptr<tunnel::LoopStatusCell> loop) {
    auto seen = loop->get();
    while (seen.value.phase != tunnel::LoopStatus::Phase::Ended) seen = co_await loop->changed(seen.version);
    co_return seen.value;
}

// Only a keyring pair is used, as in disconnect: a session is ended with the user's own token.
runtime::Task<void> end_session(std::shared_ptr<supabase::SupabaseClient> backend,
                                std::shared_ptr<supabase::SecretStore> secrets, Uuid session_id) {
    auto pair = secrets->load_auth_tokens();
    if (!pair || !*pair) co_return;
    if (auto ended = co_await backend->terminate_session((*pair)->first, session_id); !ended) {
        log.warn("Failed to terminate session in DB (will be cleaned up later)", {{"error", ended.error().message()}});
    }
}

runtime::Task<void> end_sessions(std::shared_ptr<supabase::SupabaseClient> backend,
                                 std::shared_ptr<supabase::SecretStore> secrets, std::vector<std::string> sessions) {
    for (const auto& text : sessions) {
        if (auto id = json::parse_uuid(text)) co_await end_session(backend, secrets, *id);
    }
}

}  // namespace

runtime::Task<void> watch_tunnel_loop(ConnectionContext context, Uuid session_id,
                                      std::shared_ptr<tunnel::LoopStatusCell> loop) {
    const auto outcome = co_await ended(loop);
    {
        auto tunnel = co_await context.tunnel->write();
        // A disconnect, or a newer connection, owns what happens next.
        if (!tunnel->is_connected() || tunnel->loop_status() != loop) co_return;
        (void)co_await tunnel->disconnect();
    }
    const auto error = AppError::tunnel(outcome.failure.empty() ? "Tunnel loop ended" : outcome.failure);
    log.warn("Tunnel loop ended while connected", {{"error", error.message()}});
    {
        // Stored, unlike a failed connect's error: the status must stop saying "connected".
        auto state = co_await context.auth.app_state->write();
        if (state->connection_info && state->connection_info->session_id == session_id) {
            state->connection_state = ConnectionState::error(error.message());
            state->connection_info.reset();
        }
    }
    emit_connection_state(*context.auth.events, ConnectionState::error(error.message()));
    co_await end_session(context.auth.supabase, context.auth.secrets, session_id);
}

void undo_earlier_run(runtime::Runtime& runtime, const SharedObjects& shared,
                      std::shared_ptr<supabase::SecretStore> secrets) {
    if (!shared.tunnel) return;
    auto sessions = runtime.block_on([](SharedObjects shared) -> runtime::Task<std::vector<std::string>> {
        auto tunnel = co_await shared.tunnel->write();
        co_return co_await tunnel->undo_leftovers_of_earlier_run();
    }(shared));
    if (sessions.empty() || !shared.supabase || !secrets) return;
    runtime.spawn_detached(end_sessions(shared.supabase, std::move(secrets), std::move(sessions)),
                           "end sessions of an earlier run");
}

}  // namespace pellora::commands
