#pragma once

#include "runtime/async_rwlock.hpp"
#include "state/records.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// The one in-memory state the commands share. Never persisted or serialised; commands copy
// records out while they hold the lock and do slow work without it.
struct AppState {
    ConnectionState connection_state = ConnectionState::disconnected();
    std::optional<ConnectionInfo> connection_info;
    std::optional<UserProfile> user;
    std::vector<RelayServer> servers;
    // Copies of the keyring entries, so a session survives a keyring that cannot be read.
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
};

using SharedAppState = std::shared_ptr<runtime::AsyncRwLock<AppState>>;

// A fresh state, every member at its initial value, behind its reader-writer lock.
SharedAppState new_shared_state();

}  // namespace pellora
