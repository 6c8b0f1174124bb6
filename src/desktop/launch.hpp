#pragma once

#include "desktop/desktop_session.hpp"
#include "desktop/handover.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pellora {

// What the entry point has set up in the root instance before any thread exists.
struct LaunchContext {
    // Absent when the invoking user has no account entry; keyring calls then fail with the bus's reason.
    std::optional<desktop::DesktopSession> desktop;
    // Bound, not yet started: the start-up routine starts it once it can take deliveries.
    desktop::HandoverReceiver handover;
    // The `pellora:` links given on the command line: the first delivery.
    std::vector<std::string> deep_links;
};

// The start-up routine of the root instance; returns the process's exit status.
int run(LaunchContext context);

}  // namespace pellora
