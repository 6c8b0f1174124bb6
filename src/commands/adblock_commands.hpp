#pragma once

#include "commands/command_registry.hpp"

namespace pellora::commands {

// The fifteen ad-block commands. Without an ad-block service each answers that the ad blocker is not
// available, so that every process lists the same table.
void register_adblock_commands(CommandRegistry& registry);

// Stops a running ad blocker under its write lock (logout and the way out of the process).
runtime::Task<void> stop_adblock(std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> adblock);

}  // namespace pellora::commands
