#pragma once

#include "adblock/adblock_service.hpp"
#include "desktop/desktop_user.hpp"

#include <memory>
#include <optional>

namespace pellora::adblock {

struct AdblockSystem {
    SystemCommands system;
    std::shared_ptr<crash_guard::CrashGuardian> guardian;
    std::optional<uid_t> desktop_uid;  // whose programs the proxy serves beside root's
};

// Before any thread of ours starts: gsettings for `desktop_user` (skipped with a warning without
// one), the firewall programs, and the guardian with the undo steps of both.
AdblockSystem prepare_adblock_system(const std::optional<desktop::DesktopUser>& desktop_user);

// The intercepting proxy, the root certificate of D/adblock and HTTPS list downloads.
AdblockDependencies production_dependencies(const AdblockSystem& system);

}  // namespace pellora::adblock
