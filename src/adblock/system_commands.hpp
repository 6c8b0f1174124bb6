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

}  // namespace pellora::adblock
