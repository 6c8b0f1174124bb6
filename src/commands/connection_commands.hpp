#pragma once

#include "commands/auth_commands.hpp"
#include "commands/command_registry.hpp"
#include "state/records.hpp"
#include "tunnel/tunnel_manager.hpp"

#include <chrono>
#include <functional>
#include <optional>

// connect, disconnect, logout and get_connection_status: the connection's life as the window sees it.
namespace pellora::commands {

struct ConnectionContext {
    AuthContext auth;
    tunnel::SharedTunnelManager tunnel;
    // Stops a running ad blocker on logout; empty while the process has none.
    std::function<runtime::Task<void>()> stop_adblock;
    std::chrono::seconds heartbeat_interval{60};
};

runtime::Task<Result<ConnectionInfo>> connect(ConnectionContext context, std::optional<Uuid> entry_server_id,
                                              std::optional<Uuid> exit_server_id);
runtime::Task<Result<void>> disconnect(ConnectionContext context);
runtime::Task<Result<void>> logout(ConnectionContext context);
runtime::Task<ConnectionStatus> get_connection_status(ConnectionContext context);

void register_connection_commands(CommandRegistry& registry, ConnectionContext context);

}  // namespace pellora::commands
