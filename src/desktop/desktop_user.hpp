#pragma once

#include "desktop/elevation.hpp"
#include "errors/app_error.hpp"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// The person at the desktop, as seen from the root instance that pkexec (or sudo) started for them.
namespace pellora::desktop {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
    std::string name;
    std::string home;
    std::string runtime_dir;  // forwarded XDG_RUNTIME_DIR, else /run/user/<uid>
    std::string bus_address;  // unix:path=<runtime_dir>/bus
    // DISPLAY, WAYLAND_DISPLAY and XAUTHORITY as far as they are set: a browser needs them.
    std::vector<std::pair<std::string, std::string>> display;
};

// PKEXEC_UID, else SUDO_UID, else the process's own real uid; account details from the user database.
Result<DesktopUser> desktop_user_from_environment(const EnvironmentLookup& environment);
Result<DesktopUser> desktop_user_from_process_environment();

}  // namespace pellora::desktop
