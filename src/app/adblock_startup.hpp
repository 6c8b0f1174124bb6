#pragma once

#include "adblock/adblock_service.hpp"
#include "desktop/desktop_session.hpp"
#include "runtime/async_rwlock.hpp"

#include <memory>
#include <optional>

namespace pellora::app {

struct AdblockStartup {
    adblock::SystemCommands system;
    std::shared_ptr<adblock::crash_guard::CrashGuardian> guardian;
};

// Before any thread of ours starts: how the ad blocker reaches the desktop, and its guardian.
AdblockStartup prepare_adblock(const std::optional<desktop::DesktopSession>& desktop);

// The ad-block service for the user's data directory, else for the private fallback directory;
// ends the process when neither works.
std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> create_adblock_service(const runtime::Executor& executor,
                                                                                      AdblockStartup startup);

}  // namespace pellora::app
