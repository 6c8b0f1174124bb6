#pragma once

#include "commands/command_registry.hpp"

namespace pellora::commands {

// load_preferences, save_preferences, load_favorites, save_favorites, load_recents, save_recents.
void register_preference_commands(CommandRegistry& registry);

}  // namespace pellora::commands
