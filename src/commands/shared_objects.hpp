#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/async_rwlock.hpp"
#include "state/app_state.hpp"

#include <memory>

namespace pellora::supabase {
class SupabaseClient;
}
namespace pellora::tunnel {
class TunnelManager;
}
namespace pellora::adblock {
class AdblockService;
}

namespace pellora::commands {

// Pending browser sign-ins (code challenge to code verifier); defined with the sign-in commands.
struct PkceState;

// The five objects start-up creates once and every command may use, each behind the lock it is
// shared with. A member is null until its module exists in the process; commands that need it are
// then not registered.
struct SharedObjects {
    std::shared_ptr<supabase::SupabaseClient> supabase;
    SharedAppState app_state;
    std::shared_ptr<runtime::AsyncRwLock<tunnel::TunnelManager>> tunnel;
    std::shared_ptr<runtime::AsyncMutex<PkceState>> pkce_state;
    std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> adblock;
};

}  // namespace pellora::commands
