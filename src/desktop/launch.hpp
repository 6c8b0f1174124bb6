#pragma once

#include "channel/core_client.hpp"
#include "desktop/core_process.hpp"
#include "desktop/handover.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

// What the entry point hands the window process's start-up: a core that already serves.
struct LaunchContext {
    // Absent without a private runtime directory: this instance then takes no hand-overs.
    std::optional<desktop::HandoverReceiver> handover;
    // The `pellora:` links given on the command line: the first delivery.
    std::vector<std::string> deep_links;
    desktop::CoreProcess core;
    std::unique_ptr<channel::CoreClient> channel;
};

// The window process's start-up routine; returns the process's exit status.
int run(LaunchContext context);

}  // namespace pellora
