#pragma once

#include "runtime/child_process.hpp"

#include <functional>
#include <string>
#include <vector>

namespace pellora::adblock {

// How the ad blocker runs system programs. Firewall programs run as this process; gsettings must
// reach the desktop user's session, so it runs as that user or not at all.
struct SystemCommands {
    using Runner = std::function<runtime::ProgramResult(std::string program, std::vector<std::string> arguments)>;
    using SessionRunner = std::function<runtime::ProgramResult(std::vector<std::string> gsettings_arguments)>;

    Runner run;             // waited for, output captured
    SessionRunner gsettings;  // empty when there is no desktop user

    // Programs from PATH as this process; no desktop session.
    static SystemCommands local_programs();
};

// An undo step tried up to three times, with a short pause between: a transient failure (no
// descriptor free for the pipes, a busy firewall lock) must not leave the change in place.
// True once `step` reports the change gone.
bool retry_undo(const std::function<bool()>& step);

}  // namespace pellora::adblock
