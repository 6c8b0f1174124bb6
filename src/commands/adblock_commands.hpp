#pragma once

#include "commands/command_registry.hpp"

namespace pellora::commands {

// The fifteen ad-block commands; registered only when the process has an ad-block service.
void register_adblock_commands(CommandRegistry& registry);

// Stops a running ad blocker under its write lock (logout and the way out of the process).
runtime::Task<void> stop_adblock(std::shared_ptr<runtime::AsyncRwLock<adblock::AdblockService>> adblock);

}  // namespace pellora::commands
