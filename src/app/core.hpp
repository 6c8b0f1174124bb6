#pragma once

#include "desktop/desktop_session.hpp"

#include <optional>
#include <string>
#include <vector>

// The root core: tunnel, routes, DNS, files, backend client and keyring, serving the command table to
// the window process over the channel on its standard input and output. It never opens a display.
namespace pellora {

struct CoreLaunch {
    // Absent when the invoking user has no account entry; keyring calls then fail with the bus's reason.
    std::optional<desktop::DesktopSession> desktop;
    int channel = -1;  // a connected stream socket, owned
};

// Takes the channel off standard input and output (which then become /dev/null and standard error,
// so that nothing else ever writes into it), takes the display variables from its arguments (pkexec
// passes none on), opens the desktop user's session bus and runs the core.
int core_entry(const std::vector<std::string>& arguments);

// Serves until the channel closes or SIGINT, SIGTERM or SIGHUP arrives, then shuts the connection
// down in order (tunnel down, routes and DNS restored) and returns the exit status.
int run_core(CoreLaunch launch);

}  // namespace pellora
