#pragma once

#include "commands/command_registry.hpp"

#include <memory>

namespace pellora::updater {
class Updater;
}

namespace pellora::commands {

// check_for_updates, download_update (with "update-download-progress") and install_update.
void register_update_commands(CommandRegistry& registry, std::shared_ptr<updater::Updater> updater);

}  // namespace pellora::commands
