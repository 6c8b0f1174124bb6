#pragma once

#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "supabase/supabase_client.hpp"

#include <chrono>
#include <memory>

namespace pellora::supabase {

inline constexpr std::chrono::seconds heartbeat_interval{60};

// Reports `session_id` to the backend at once and then every `interval` while it is the current
// connection's session and the state is connected; started detached by connect. No lock is held
// across a request: the token is copied out first.
runtime::Task<void> run_session_heartbeat(std::shared_ptr<SupabaseClient> supabase, SharedAppState app_state,
                                          Uuid session_id,
                                          std::chrono::milliseconds interval = heartbeat_interval);

}  // namespace pellora::supabase
