#pragma once

#include "commands/connection_commands.hpp"
#include "commands/shared_objects.hpp"
#include "runtime/runtime.hpp"
#include "supabase/secret_store.hpp"
#include "tunnel/packet_loop.hpp"

#include <memory>

// What happens to a connection when nobody asked: its packet loop ending on its own, or the process
// dying while it was up.
namespace pellora::commands {

// Waits for `loop` to end. When it ends while its connection is still the current one, the tunnel
// is taken down (routes and DNS restored), the stored state becomes the error with the loop's
// reason, the error is announced and the backend session is ended.
runtime::Task<void> watch_tunnel_loop(ConnectionContext context, Uuid session_id,
                                      std::shared_ptr<tunnel::LoopStatusCell> loop);

// Start-up, before any command: undoes the system changes a crashed earlier run left behind
// (blocking), then ends its backend sessions in the background.
void undo_earlier_run(runtime::Runtime& runtime, const SharedObjects& shared,
                      std::shared_ptr<supabase::SecretStore> secrets);

}  // namespace pellora::commands
