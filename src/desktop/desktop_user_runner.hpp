#pragma once

#include "desktop/desktop_user.hpp"
#include "runtime/child_process.hpp"

#include <chrono>
#include <string>
#include <vector>

// Programs that belong in the user's session (the browser, gsettings) run as that user, never as
// root: with the user's ids and groups, home, runtime directory, session bus and display, and
// nothing else of root's environment.
namespace pellora::desktop {

// The spec for `program` (a name on PATH) run as `user`; callers may adjust timeout or detach.
runtime::ProgramSpec desktop_user_program(const DesktopUser& user, std::string program,
                                          std::vector<std::string> arguments);

// Started and left to run on its own, as a browser opener is; the result only says whether it started.
runtime::ProgramResult start_as_desktop_user(const DesktopUser& user, std::string program,
                                             std::vector<std::string> arguments);

// Waited for, with captured output; killed after `timeout`. Blocks the calling thread.
runtime::ProgramResult run_as_desktop_user(const DesktopUser& user, std::string program,
                                           std::vector<std::string> arguments,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pellora::desktop
